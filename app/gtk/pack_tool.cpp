// Build tool: packs a folder into the app's embedded archive (format in pack_format.h).
//   halvorn-pack <output> <folder>
// Entries are sorted by name so the same input always gives the same bytes.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "pack_format.h"

namespace fs = std::filesystem;

namespace {

// Packs each regular file under a folder into one archive string in memory, then writes it out in
// a single step. main collects relative names, sorts them, and for each one appends the header
// fields through put_u32 and the smaller of the raw or zlib form. Any failure to list, read,
// compress or write ends the run with 1, and wrong usage with 2, before the output path is
// replaced.
void put_u32(std::string& out, std::uint32_t v) {
  // Lowest byte first, whatever the host's byte order: 0x0102 is written as 02 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool read_all(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: halvorn-pack <output> <folder>\n";
    return 2;
  }
  const fs::path output = argv[1];
  const fs::path root = argv[2];
  std::error_code ec;
  std::vector<std::string> names;
  // The error_code overloads end the loop on a failed step instead of throwing, so ec has to be
  // checked after it.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // generic_string gives '/' separators, the form in which the archive stores names.
    if (it->is_regular_file()) names.push_back(fs::relative(it->path(), root).generic_string());
  }
  if (ec) {
    std::cerr << "halvorn-pack: cannot list " << root << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(names.begin(), names.end());

  std::string out(halvorn::gtk::kPackMagic);
  put_u32(out, static_cast<std::uint32_t>(names.size()));
  for (const auto& name : names) {
    std::string data;
    if (!read_all(root / name, data)) {
      std::cerr << "halvorn-pack: cannot read " << (root / name) << "\n";
      return 1;
    }
    uLongf bound = compressBound(static_cast<uLong>(data.size()));
    std::string packed(bound, '\0');
    // bound goes in as the buffer's capacity and comes back as the compressed length, which the
    // resize below relies on.
    int rc = compress2(reinterpret_cast<Bytef*>(packed.data()), &bound,
                       reinterpret_cast<const Bytef*>(data.data()),
                       static_cast<uLong>(data.size()), Z_BEST_COMPRESSION);
    if (rc != Z_OK) {
      std::cerr << "halvorn-pack: cannot compress " << name << "\n";
      return 1;
    }
    packed.resize(bound);
    // A tie is stored raw. An empty file is too, since zlib output is never zero bytes long.
    const bool compressed = packed.size() < data.size();
    const std::string& stored = compressed ? packed : data;
    put_u32(out, static_cast<std::uint32_t>(name.size()));
    out += name;
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    put_u32(out, static_cast<std::uint32_t>(stored.size()));
    out.push_back(compressed ? '\1' : '\0');
    out += stored;
  }

  // Writing beside the target and renaming keeps a half-written archive from appearing under the
  // output name. The inner scope closes the stream before the rename.
  const fs::path tmp = output.string() + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!o) {
      std::cerr << "halvorn-pack: cannot write " << tmp << "\n";
      return 1;
    }
  }
  fs::rename(tmp, output, ec);
  if (ec) {
    std::cerr << "halvorn-pack: cannot write " << output << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
