#pragma once
// A fake control tool for unit tests: a shell script placed where the runner
// looks for `plctl`. It records the arguments of every call and answers each
// call with what the test scripted for it.
#include <filesystem>
#include <string>
#include <vector>

namespace pelorin::test {

class ScriptedPlctl {
 public:
  // Writes `exe_dir`/plctl; its state lives in `exe_dir`/plctl-state.
  explicit ScriptedPlctl(std::filesystem::path exe_dir);

  // What call `n` (counting from 1) writes to its standard output and error
  // streams and its exit code. Calls without a script print `{"ok":true}`.
  void reply(int n, const std::string& out, int code = 0, const std::string& err = "");
  // Call `n` writes "waiting-n" into the state folder and then waits until
  // release(n) before it answers.
  void hold(int n);
  void release(int n);
  bool waiting(int n) const;

  int calls() const;
  // The arguments of call `n`, exactly as the tool received them.
  std::vector<std::string> args(int n) const;

 private:
  std::filesystem::path state_;
};

}  // namespace pelorin::test
