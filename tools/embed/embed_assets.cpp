// Build-time generator of the launcher's embedded files.
//
//   pelorin-embed-assets dist <dist dir> <out.cpp>
//     Compresses every file of the front-end distribution with Brotli, keys it
//     by its path below the directory with a leading "/", hashes every script
//     file (and every inline script of an HTML page) with SHA-256 for the
//     content security policy, and writes the asset table with a perfect-hash
//     index over the paths.
//   pelorin-embed-assets icon <raw rgba file> <width> <height> <out.cpp>
//     Writes the default window icon as RGBA bytes.
//
// The output file is rewritten only when its text changes.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/asset_hash.h"

namespace fs = std::filesystem;

namespace {

int usage() {
  std::fputs(
      "usage: pelorin-embed-assets dist <dist dir> <out.cpp>\n"
      "       pelorin-embed-assets icon <raw rgba file> <width> <height> <out.cpp>\n",
      stderr);
  return 2;
}

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool write_if_changed(const fs::path& p, const std::string& text) {
  if (auto old = read_file(p); old && *old == text) return true;
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) return false;
  }
  fs::rename(tmp, p, ec);
  return !ec;
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<size_t>(n));
  return "'sha256-" + b64 + "'";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

const char* content_type_for(const fs::path& p) {
  static const std::map<std::string, const char*> types = {
      {".html", "text/html"},       {".htm", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},          {".json", "application/json"},
      {".map", "application/json"}, {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},         {".webp", "image/webp"},
      {".svg", "image/svg+xml"},    {".ico", "image/x-icon"},      {".woff", "font/woff"},
      {".woff2", "font/woff2"},     {".ttf", "font/ttf"},          {".otf", "font/otf"},
      {".txt", "text/plain"},       {".wasm", "application/wasm"},
  };
  auto it = types.find(lower(p.extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

bool is_text(const std::string& type) {
  return type.starts_with("text/") || type == "application/json" || type == "image/svg+xml";
}

bool is_script(const fs::path& p) {
  const auto ext = lower(p.extension().string());
  return ext == ".js" || ext == ".mjs";
}

// The bodies of the inline <script> elements of an HTML page (those without a
// src attribute), byte for byte as the browser hashes them.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  static const std::regex src_attr(R"((^|\s)src\s*=)", std::regex::icase);
  size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const size_t after_name = pos + 7;
    if (after_name < low.size() && !std::isspace(static_cast<unsigned char>(low[after_name])) &&
        low[after_name] != '>') {
      pos = after_name;
      continue;
    }
    const size_t tag_end = low.find('>', after_name);
    if (tag_end == std::string::npos) break;
    const size_t close = low.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    const std::string attrs = html.substr(after_name, tag_end - after_name);
    if (!std::regex_search(attrs, src_attr)) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 8;
  }
  return out;
}

std::optional<std::string> brotli(const std::string& in, bool text) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return std::nullopt;
  out.resize(size);
  return out;
}

void byte_array(std::ostringstream& out, const std::string& name, const std::string& bytes) {
  out << "alignas(8) const unsigned char " << name << "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  if (bytes.empty()) out << "0";
  out << "\n};\n";
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Entry {
  std::string key;
  std::string type;
  std::string compressed;
  size_t size = 0;
  std::vector<std::string> inline_hashes;
};

// Finds a seed under which every key lands in its own slot.
std::optional<uint64_t> perfect_seed(const std::vector<Entry>& entries, size_t slots) {
  for (uint64_t seed = 1; seed < 50'000'000; ++seed) {
    std::vector<bool> used(slots, false);
    bool ok = true;
    for (const auto& e : entries) {
      const size_t s = pelorin::asset_path_hash(seed, e.key) % slots;
      if (used[s]) {
        ok = false;
        break;
      }
      used[s] = true;
    }
    if (ok) return seed;
  }
  return std::nullopt;
}

int generate_dist(const fs::path& dist, const fs::path& out_path) {
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) {
    std::fprintf(stderr, "pelorin-embed-assets: %s is not a directory\n", dist.c_str());
    return 1;
  }
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) files.push_back(it->path());
  if (ec) {
    std::fprintf(stderr, "pelorin-embed-assets: cannot list %s: %s\n", dist.c_str(), ec.message().c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());

  std::vector<Entry> entries;
  std::set<std::string> script_hashes;
  for (const auto& f : files) {
    auto bytes = read_file(f);
    if (!bytes) {
      std::fprintf(stderr, "pelorin-embed-assets: cannot read %s\n", f.c_str());
      return 1;
    }
    Entry e;
    e.key = "/" + f.lexically_relative(dist).generic_string();
    e.type = content_type_for(f);
    e.size = bytes->size();
    if (is_script(f)) script_hashes.insert(sha256_source(*bytes));
    if (e.type == "text/html")
      for (const auto& script : inline_scripts(*bytes)) e.inline_hashes.push_back(sha256_source(script));
    auto packed = brotli(*bytes, is_text(e.type));
    if (!packed) {
      std::fprintf(stderr, "pelorin-embed-assets: cannot compress %s\n", f.c_str());
      return 1;
    }
    e.compressed = std::move(*packed);
    entries.push_back(std::move(e));
  }
  if (std::none_of(entries.begin(), entries.end(), [](const Entry& e) { return e.key == "/index.html"; })) {
    std::fprintf(stderr, "pelorin-embed-assets: %s has no index.html\n", dist.c_str());
    return 1;
  }

  const size_t slot_count = std::max<size_t>(4, entries.size() * 4);
  auto seed = perfect_seed(entries, slot_count);
  if (!seed) {
    std::fputs("pelorin-embed-assets: no perfect hash seed found\n", stderr);
    return 1;
  }
  std::vector<int32_t> slots(slot_count, -1);
  for (size_t i = 0; i < entries.size(); ++i)
    slots[pelorin::asset_path_hash(*seed, entries[i].key) % slot_count] = static_cast<int32_t>(i);

  std::ostringstream out;
  out << "// Generated by pelorin-embed-assets from the panel's distribution; do not edit.\n"
         "#include \"platform/assets.h\"\n\nnamespace pelorin {\nnamespace {\n\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    out << "// " << entries[i].key << "\n";
    byte_array(out, "data_" + std::to_string(i), entries[i].compressed);
    if (!entries[i].inline_hashes.empty()) {
      out << "const char* const inline_" << i << "[] = {";
      for (const auto& h : entries[i].inline_hashes) out << cpp_string(h) << ", ";
      out << "};\n";
    }
  }
  out << "\nconst EmbeddedAsset entries[] = {\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    out << "  {" << cpp_string(e.key) << ", " << cpp_string(e.type) << ", data_" << i << ", " << e.compressed.size()
        << "u, " << e.size << "u, ";
    if (e.inline_hashes.empty())
      out << "nullptr, 0u},\n";
    else
      out << "inline_" << i << ", " << e.inline_hashes.size() << "u},\n";
  }
  out << "};\n\nconst std::int32_t slots[] = {";
  for (size_t i = 0; i < slots.size(); ++i) out << (i % 16 == 0 ? "\n  " : " ") << slots[i] << ",";
  out << "\n};\n\n";
  out << "const char* const script_hashes[] = {";
  for (const auto& h : script_hashes) out << cpp_string(h) << ", ";
  if (script_hashes.empty()) out << "nullptr";
  out << "};\n\n}  // namespace\n\n"
      << "const AssetTable& embedded_asset_table() {\n"
      << "  static const AssetTable table{entries, " << entries.size() << "u, slots, " << slot_count << "u, " << *seed
      << "ull, script_hashes, " << script_hashes.size() << "u};\n"
      << "  return table;\n}\n\n}  // namespace pelorin\n";

  if (!write_if_changed(out_path, out.str())) {
    std::fprintf(stderr, "pelorin-embed-assets: cannot write %s\n", out_path.c_str());
    return 1;
  }
  return 0;
}

int generate_icon(const fs::path& raw, int width, int height, const fs::path& out_path) {
  auto bytes = read_file(raw);
  if (!bytes) {
    std::fprintf(stderr, "pelorin-embed-assets: cannot read %s\n", raw.c_str());
    return 1;
  }
  if (width <= 0 || height <= 0 || bytes->size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4) {
    std::fprintf(stderr, "pelorin-embed-assets: %s is not %dx%d RGBA\n", raw.c_str(), width, height);
    return 1;
  }
  std::ostringstream out;
  out << "// Generated by pelorin-embed-assets from the application icon; do not edit.\n"
         "#include \"platform/default_icon.h\"\n\nnamespace pelorin {\nnamespace {\n";
  byte_array(out, "rgba", *bytes);
  out << "}  // namespace\n\nconst DefaultIcon& default_window_icon() {\n"
      << "  static const DefaultIcon icon{rgba, sizeof rgba, " << width << ", " << height << "};\n"
      << "  return icon;\n}\n\n}  // namespace pelorin\n";
  if (!write_if_changed(out_path, out.str())) {
    std::fprintf(stderr, "pelorin-embed-assets: cannot write %s\n", out_path.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "dist") return generate_dist(args[1], args[2]);
  if (args.size() == 5 && args[0] == "icon") {
    try {
      return generate_icon(args[1], std::stoi(args[2]), std::stoi(args[3]), args[4]);
    } catch (const std::exception&) {
      return usage();
    }
  }
  return usage();
}
