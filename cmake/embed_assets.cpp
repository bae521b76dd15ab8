// Build-time tool: gzip every file under a folder and emit an assembler file that includes the
// compressed bytes (.incbin keeps the compiler out of megabytes of array literals) and a C++
// table that maps each "/relative/path" to its bytes.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Compresses the whole input in one call and throws an int when zlib fails. No handler exists in
// main, so a failure ends the tool and the build step with it.
static std::string gzip(const std::string& in) {
  z_stream zs{};
  // 15 + 16: gzip wrapper; no file name or time, so output is reproducible.
  if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw 1;
  // deflateBound is the worst case for this input, so a single Z_FINISH call has room to reach
  // Z_STREAM_END. The buffer is cut to the real length afterwards.
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw 2;
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Escapes only quotes and backslashes, for text placed between double quotes in both outputs: a"b
// becomes a\"b.
static std::string c_escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: corvane_embed DIST_DIR GZ_DIR OUT.S OUT.cpp\n";
    return 2;
  }
  fs::path dist = argv[1], gzdir = argv[2];
  std::vector<std::string> rels;
  if (fs::exists(dist))
    for (auto& e : fs::recursive_directory_iterator(dist))
      if (e.is_regular_file()) rels.push_back(fs::relative(e.path(), dist).generic_string());
  // Directory order is not fixed, and the position in this list names the symbol and the .gz file.
  // Sorting keeps the output the same from one build to the next.
  std::sort(rels.begin(), rels.end());
  // A missing DIST_DIR leaves the list empty and so ends here too.
  if (std::find(rels.begin(), rels.end(), "index.html") == rels.end()) {
    std::cerr << "corvane_embed: " << dist << " has no index.html (was the front end built?)\n";
    return 1;
  }
  fs::create_directories(gzdir);
  std::ostringstream s, cpp;
  s << "\t.section .rodata\n";
  cpp << "#include \"platform/shell/assets.h\"\n#include <cstddef>\n"
         "namespace corvane::shell {\nnamespace {\n";
  for (size_t i = 0; i < rels.size(); ++i) {
    std::ifstream f(dist / rels[i], std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), {});
    std::string gz = gzip(data);
    fs::path gzfile = gzdir / (std::to_string(i) + ".gz");
    std::ofstream(gzfile, std::ios::binary).write(gz.data(), static_cast<std::streamsize>(gz.size()));
    s << "\t.global corvane_asset_" << i << "\n\t.balign 16\ncorvane_asset_" << i << ":\n\t.incbin \""
      << c_escape(fs::absolute(gzfile).string()) << "\"\n";
    cpp << "extern \"C\" const unsigned char corvane_asset_" << i << "[];\n";
  }
  // Marks the object as not needing an executable stack; without this section the linker may
  // assume that it does.
  s << "\t.section .note.GNU-stack,\"\",@progbits\n";
  cpp << "}  // namespace\nconst EmbeddedAsset kEmbeddedAssets[] = {\n";
  for (size_t i = 0; i < rels.size(); ++i) {
    // Each row holds the path, the symbol, the compressed size and then the original size. The
    // files were written in the loop above, so their sizes can be read back.
    auto size = fs::file_size(gzdir / (std::to_string(i) + ".gz"));
    auto raw = fs::file_size(dist / rels[i]);
    cpp << "  {\"/" << c_escape(rels[i]) << "\", corvane_asset_" << i << ", " << size << "u, " << raw
        << "u},\n";
  }
  cpp << "};\nconst std::size_t kEmbeddedAssetCount = " << rels.size() << ";\n}\n";
  // Leaves an unchanged file alone, so its time stamp does not set off a rebuild. A missing file
  // reads as empty text and is therefore written.
  auto write_if_changed = [](const fs::path& p, const std::string& text) {
    std::ifstream in(p, std::ios::binary);
    std::string old((std::istreambuf_iterator<char>(in)), {});
    if (old != text) std::ofstream(p, std::ios::binary) << text;
  };
  write_if_changed(argv[3], s.str());
  write_if_changed(argv[4], cpp.str());
  return 0;
}
