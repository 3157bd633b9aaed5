/*
 * Fills the package cache with generated bytes, reusing a file whose size already matches. New
 * content goes to a .part sibling first and is renamed when complete, so an interrupted run leaves
 * no half-written package under the final name.
 */
#include "plctl/downloads.h"

#include <chrono>
#include <fstream>
#include <thread>

namespace pelorin::standin {

fs::path cache_dir(const fs::path& home) { return home / "tools" / "cache"; }

Status_ fetch_package(const Context& ctx, const fs::path& home, const std::string& name, const std::string& version,
                      std::uint64_t size) {
  fs::path file = cache_dir(home) / "packages" / (name + "-" + version + ".tar.gz");
  std::error_code ec;
  // Name, version and size identify a cached package; the contents are not compared, and a file of
  // another size is written anew.
  if (fs::is_regular_file(file, ec) && fs::file_size(file, ec) == size && !ec) {
    ctx.progress.line("Using cached " + name + "-" + version);
    return {};
  }
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail("cannot create " + file.parent_path().string() + ": " + ec.message());
  ctx.progress.line("Downloading " + name + " " + human_size(size));
  fs::path part = file;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) return fail("cannot write " + part.string());
    constexpr std::uint64_t chunk = 32 * 1024;
    std::string block(chunk, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + name.size()) & 0xff);
    for (std::uint64_t written = 0; written < size; written += chunk) {
      // The last block may be shorter: 40960 bytes are written as 32768 and then 8192.
      out.write(block.data(), static_cast<std::streamsize>(std::min(chunk, size - written)));
      out.flush();
      // Spread the download over time when the tool is asked to go slowly,
      // so that the cache grows while someone watches it.
      if (ctx.progress.slow_ms() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ctx.progress.slow_ms() / 4));
    }
    if (!out) return fail("cannot write " + part.string());
  }
  // The stream was closed at the end of its scope, before the file changes its name.
  fs::rename(part, file, ec);
  if (ec) return fail("cannot store " + file.string() + ": " + ec.message());
  ctx.progress.line("Downloaded " + name);
  return {};
}

}  // namespace pelorin::standin
