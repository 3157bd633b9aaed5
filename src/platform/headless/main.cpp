#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "platform/headless/headless_shell.h"

int main() {
  static pelorin::HeadlessShell shell;
  const int code = pelorin::run(shell);
  // Workers of the task runtime may still be waiting on children or sockets;
  // the process ends here without tearing down what they use.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
