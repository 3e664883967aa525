// Build-time generator of the embedded front end: reads the built page folder,
// compresses every file with Brotli and writes a C++ source holding the asset
// table, the SHA-256 source expressions of the page scripts and the default
// window icon.
//
//   tamrisk-embed-assets DIST-DIR ICON-RGBA OUTPUT.cpp
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string brotli(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string sha256_source_expression(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string mime_of(const fs::path& p) {
  const auto ext = p.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".ico") return "image/x-icon";
  return "application/octet-stream";
}

void bytes_literal(std::ostream& out, const std::string& name, const std::string& bytes) {
  out << "alignas(16) const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n";
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  if (bytes.empty()) out << "0";
  out << "\n};\n";
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tamrisk-embed-assets DIST-DIR ICON-RGBA OUTPUT.cpp\n");
    return 64;
  }
  try {
    const fs::path dist = argv[1];
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dist))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    if (std::find(files.begin(), files.end(), dist / "index.html") == files.end())
      throw std::runtime_error("no index.html in " + dist.string());

    const std::string icon = read_all(argv[2]);
    if (icon.size() != 32 * 32 * 4) throw std::runtime_error("the window icon must be 32x32 RGBA");

    std::ostringstream out;
    out << "// Generated at build time from the built front end; do not edit.\n"
        << "#include \"shell/assets.hpp\"\n\nnamespace tamrisk::shell::assets {\nnamespace {\n";
    std::vector<std::string> rows, hashes;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string data = read_all(files[i]);
      const std::string packed = brotli(data);
      const std::string name = "k" + std::to_string(i);
      bytes_literal(out, name, packed);
      const std::string key = "/" + fs::relative(files[i], dist).generic_string();
      rows.push_back("{" + quoted(key) + ", " + quoted(mime_of(files[i])) + ", {" + name + ", " +
                     std::to_string(packed.size()) + "}, " + std::to_string(data.size()) + "}");
      if (files[i].extension() == ".js") hashes.push_back(sha256_source_expression(data));
    }
    bytes_literal(out, "kIcon", icon);
    out << "const Asset kTable[] = {\n";
    for (const auto& r : rows) out << "    " << r << ",\n";
    out << "};\nconst std::string_view kHashes[] = {\n";
    for (const auto& h : hashes) out << "    " << quoted(h) << ",\n";
    if (hashes.empty()) out << "    \"\",\n";
    out << "};\n}  // namespace\n\n"
        << "std::span<const Asset> table() { return kTable; }\n"
        << "std::span<const std::string_view> script_hashes() { return {kHashes, " << hashes.size() << "}; }\n"
        << "std::span<const unsigned char> window_icon_rgba() { return kIcon; }\n"
        << "}  // namespace tamrisk::shell::assets\n";

    const fs::path target = argv[3];
    const std::string text = out.str();
    // Leave an unchanged file alone so nothing downstream rebuilds.
    if (fs::exists(target) && read_all(target) == text) return 0;
    const fs::path tmp = target.string() + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << text;
      if (!f) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, target);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tamrisk-embed-assets: %s\n", e.what());
    return 1;
  }
}
