// The build's asset generator, run on small distributions of its own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>

#include <cstdlib>

#include "support/headless.h"
#include "support/temp_dir.h"

namespace pelorin::test {
namespace {

// Builds the quoted form used in a content security policy. The 32-byte digest encodes to 44
// characters and EVP_EncodeBlock adds a NUL, so 64 bytes are enough; the string is then cut to the
// returned length.
std::string hash_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out(64, '\0');
  out.resize(static_cast<size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len))));
  return "'sha256-" + out + "'";
}

// Runs the tool through the shell with its error output sent to a file. The paths are in single
// quotes, so spaces work but a quote in a path would not. Leak detection is off because a leak
// report would change the exit code being tested. A tool killed by a signal gives -1.
int run_tool(const std::string& dist, const std::filesystem::path& out, const std::filesystem::path& err) {
  const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 '" + build_path("tools/pelorin-embed-assets") + "' dist '" +
                          dist + "' '" + out.string() + "' 2>'" + err.string() + "'";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EmbedTool, HashesScriptFilesAndOnlyInlineScriptsOfPages) {
  TempDir dir;
  const std::string script = "console.log('a');\n";
  const std::string inline_body = "\n  window.x = 1;\n";
  write_file(dir / "dist/index.html", "<!doctype html><script type=\"module\" src=\"/assets/app.js\"></script>");
  write_file(dir / "dist/assets/app.js", script);
  // Tag names match in any case, and the hash covers the body exactly, line breaks included. A
  // script with a src has its body ignored, and the longer tag name must not be taken for a
  // script.
  write_file(dir / "dist/help/page.html",
             "<html><SCRIPT>" + inline_body + "</SCRIPT><script src='x.js'>ignored</script><scripts></scripts></html>");
  // The explicit length keeps the leading NUL, which would otherwise end the string at once.
  write_file(dir / "dist/assets/data.bin", std::string("\0\1\2", 3));
  ASSERT_EQ(run_tool((dir / "dist").string(), dir / "out.cpp", dir / "err.txt"), 0) << read_file(dir / "err.txt");
  const std::string out = read_file(dir / "out.cpp");
  EXPECT_NE(out.find(hash_source(script)), std::string::npos);
  EXPECT_NE(out.find(hash_source(inline_body)), std::string::npos);
  EXPECT_EQ(out.find(hash_source("ignored")), std::string::npos);
  for (const char* entry :
       {"{\"/index.html\", \"text/html\"", "{\"/assets/app.js\", \"text/javascript\"",
        "{\"/help/page.html\", \"text/html\"", "{\"/assets/data.bin\", \"application/octet-stream\""})
    EXPECT_NE(out.find(entry), std::string::npos) << entry;
}

TEST(EmbedTool, RefusesADistributionWithoutItsPage) {
  TempDir dir;
  write_file(dir / "dist/assets/app.js", "x");
  EXPECT_EQ(run_tool((dir / "dist").string(), dir / "out.cpp", dir / "err.txt"), 1);
  EXPECT_NE(read_file(dir / "err.txt").find("has no index.html"), std::string::npos);
  EXPECT_EQ(run_tool((dir / "missing").string(), dir / "out.cpp", dir / "err.txt"), 1);
  EXPECT_NE(read_file(dir / "err.txt").find("is not a directory"), std::string::npos);
  // Neither refused run may leave an output file, which a later build step could take for a
  // finished one.
  EXPECT_FALSE(std::filesystem::exists(dir / "out.cpp"));
}

}  // namespace
}  // namespace pelorin::test
