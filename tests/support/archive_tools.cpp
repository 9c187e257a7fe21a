// Encrypted and split archive fixtures: outside programs and RAR bytes.
#include "support/archive_tools.h"

#include <zlib.h>

#include <sys/stat.h>

#include <cstdlib>

#include "support/file_bytes.h"

namespace {

bool have_program(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

void put_u16(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t>* out, uint32_t v) {
  put_u16(out, v & 0xFFFF);
  put_u16(out, v >> 16);
}

uint32_t crc_of(const std::vector<uint8_t>& bytes) {
  return static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

// RAR 5 variable-length integer: 7 bits a byte, low first.
void put_vint(std::vector<uint8_t>* out, uint64_t v) {
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    out->push_back(v ? (b | 0x80) : b);
  } while (v);
}

// RAR 5 block: CRC32 of the size and the header, the size, the header.
void rar5_block(std::vector<uint8_t>* out, uint64_t type, uint64_t flags,
                const std::vector<uint8_t>& body, uint64_t data_size) {
  std::vector<uint8_t> fields;
  put_vint(&fields, type);
  put_vint(&fields, flags);
  if (flags & 0x0002) put_vint(&fields, data_size);
  fields.insert(fields.end(), body.begin(), body.end());
  std::vector<uint8_t> header;
  put_vint(&header, fields.size());
  header.insert(header.end(), fields.begin(), fields.end());
  put_u32(out, crc_of(header));
  out->insert(out->end(), header.begin(), header.end());
}

// RAR 4 block: the low 16 bits of the CRC32 from the type on.
void rar4_block(std::vector<uint8_t>* out, uint8_t type, uint16_t flags,
                const std::vector<uint8_t>& body) {
  std::vector<uint8_t> rest{type};
  put_u16(&rest, flags);
  put_u16(&rest, static_cast<uint32_t>(7 + body.size()));
  rest.insert(rest.end(), body.begin(), body.end());
  put_u16(out, crc_of(rest) & 0xFFFF);
  out->insert(out->end(), rest.begin(), rest.end());
}

}  // namespace

std::string seven_zip_program() {
  if (have_program("7zz")) return "7zz";
  if (have_program("7z")) return "7z";
  return "";
}

bool have_zip_program() { return have_program("zip"); }

bool run_in_folder(const std::string& dir, const std::string& command) {
  return std::system(("cd '" + dir + "' && " + command + " >/dev/null 2>&1").c_str()) == 0;
}

int write_split_zip(const std::string& dir, const std::vector<std::string>& files,
                    const std::vector<bool>& begins_volume) {
  if (!have_zip_program()) return 0;
  constexpr uint64_t kVolume = 65536;
  constexpr uint64_t kLocalHeader = 30;  // without the name; -X adds no extra field
  uint64_t pos = 4;                      // the split marker
  // Where an entry goes: a header that does not fit starts the next volume.
  auto place = [&pos](uint64_t header, uint64_t data) {
    if (kVolume - pos % kVolume < header) pos += kVolume - pos % kVolume;
    pos += header + data;
  };
  std::string list;
  for (size_t i = 0; i <= files.size(); ++i) {
    if (i < begins_volume.size() && begins_volume[i] && pos % kVolume != 0) {
      const std::string pad = "pad" + std::to_string(i);
      const uint64_t header = kLocalHeader + pad.size();
      const uint64_t left = kVolume - pos % kVolume;
      // Clear of the edge where a header only just fits.
      const uint64_t data = left < header ? kVolume - header
                            : left - header < 64 ? left - header + kVolume
                                                  : left - header;
      if (!save_file(dir + "/" + pad, noise_bytes(static_cast<size_t>(data), 77 + i))) return 0;
      place(header, data);
      list += " " + pad;
    }
    if (i == files.size()) break;
    struct stat st;
    if (stat((dir + "/" + files[i]).c_str(), &st) != 0) return 0;
    place(kLocalHeader + files[i].size(), static_cast<uint64_t>(st.st_size));
    list += " " + files[i];
  }
  if (!run_in_folder(dir, "rm -f pkg.z* && zip -q -0 -X -s 64k pkg.zip" + list)) return 0;
  int volumes = 1;
  while (path_exists(dir + "/pkg.z" + (volumes < 10 ? "0" : "") + std::to_string(volumes)))
    ++volumes;
  return volumes;
}

std::vector<uint8_t> rar_first_volume(int version, const std::string& name,
                                      const std::vector<uint8_t>& data, size_t part,
                                      bool volume) {
  const bool split = volume && part < data.size();
  std::vector<uint8_t> out;
  if (version == 5) {
    const uint8_t signature[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
    out.assign(signature, signature + sizeof signature);
    std::vector<uint8_t> main;
    put_vint(&main, volume ? 0x0001 : 0);  // archive flags: volume
    rar5_block(&out, 1, 0, main, 0);
    std::vector<uint8_t> file;
    put_vint(&file, 0x0004);  // file flags: CRC32 present
    put_vint(&file, data.size());
    put_vint(&file, 0x20);  // attributes
    put_u32(&file, crc_of(data));
    put_vint(&file, 0);  // compression: version 0, stored
    put_vint(&file, 0);  // host OS: Windows
    put_vint(&file, name.size());
    file.insert(file.end(), name.begin(), name.end());
    // Header flags: data area present; data goes on in the next volume.
    rar5_block(&out, 2, 0x0002 | (split ? 0x0010 : 0), file, part);
    out.insert(out.end(), data.begin(), data.begin() + static_cast<long>(part));
    std::vector<uint8_t> end;
    put_vint(&end, split ? 0x0001 : 0);  // not the last volume
    rar5_block(&out, 5, 0, end, 0);
    return out;
  }
  const uint8_t marker[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
  out.assign(marker, marker + sizeof marker);
  // Main header: MHD_VOLUME | MHD_FIRSTVOLUME.
  rar4_block(&out, 0x73, volume ? 0x0101 : 0, std::vector<uint8_t>(6, 0));
  std::vector<uint8_t> file;
  put_u32(&file, static_cast<uint32_t>(part));         // packed size
  put_u32(&file, static_cast<uint32_t>(data.size()));  // unpacked size
  file.push_back(0);                                   // host OS
  put_u32(&file, crc_of(data));
  put_u32(&file, 0x21);  // DOS time
  file.push_back(20);    // version to extract
  file.push_back(0x30);  // method: stored
  put_u16(&file, static_cast<uint32_t>(name.size()));
  put_u32(&file, 0x20);  // attributes
  file.insert(file.end(), name.begin(), name.end());
  // LONG_BLOCK, and LHD_SPLIT_AFTER when the data goes on.
  rar4_block(&out, 0x74, static_cast<uint16_t>(0x8000 | (split ? 0x0002 : 0)), file);
  out.insert(out.end(), data.begin(), data.begin() + static_cast<long>(part));
  rar4_block(&out, 0x7B, split ? 0x0001 : 0, {});
  return out;
}
