// Builds zip archives byte by byte for tests that need what a sound writer never makes: repeated
// names, links, entries whose declared sizes lie, ready-made deflate streams.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace tavi::testing {

struct RawEntry {
  std::string name;
  std::string data;          // the bytes as stored (already compressed when method is 8)
  uint16_t method = 0;       // 0 stored, 8 deflate
  uint32_t crc = 0;          // of the uncompressed content
  uint64_t usize = 0;        // declared uncompressed size
  uint32_t mode = 0100600;   // Unix mode in the external attributes
};

// A stored entry of `content`.
inline RawEntry Stored(std::string name, std::string content) {
  RawEntry e;
  e.name = std::move(name);
  e.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
  e.usize = content.size();
  e.data = std::move(content);
  return e;
}

inline void WriteRawZip(const std::string& path, const std::vector<RawEntry>& entries) {
  std::string out, cd;
  auto le16 = [](std::string& s, uint32_t v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char((v >> 8) & 0xFF));
  };
  auto le32 = [&](std::string& s, uint32_t v) {
    le16(s, v & 0xFFFF);
    le16(s, v >> 16);
  };
  auto le64 = [&](std::string& s, uint64_t v) {
    le32(s, uint32_t(v));
    le32(s, uint32_t(v >> 32));
  };
  for (const auto& e : entries) {
    const bool big = e.usize >= 0xFFFFFFFFull;
    std::string extra;
    if (big) {
      le16(extra, 1);
      le16(extra, 16);
      le64(extra, e.usize);
      le64(extra, e.data.size());
    }
    const uint32_t offset = uint32_t(out.size());
    le32(out, 0x04034b50);
    le16(out, big ? 45 : 20);
    le16(out, 0);
    le16(out, e.method);
    le16(out, 0);
    le16(out, 0x21);
    le32(out, e.crc);
    le32(out, big ? 0xFFFFFFFF : uint32_t(e.data.size()));
    le32(out, big ? 0xFFFFFFFF : uint32_t(e.usize));
    le16(out, uint32_t(e.name.size()));
    le16(out, uint32_t(extra.size()));
    out += e.name + extra + e.data;
    le32(cd, 0x02014b50);
    le16(cd, (3 << 8) | 45);
    le16(cd, big ? 45 : 20);
    le16(cd, 0);
    le16(cd, e.method);
    le16(cd, 0);
    le16(cd, 0x21);
    le32(cd, e.crc);
    le32(cd, big ? 0xFFFFFFFF : uint32_t(e.data.size()));
    le32(cd, big ? 0xFFFFFFFF : uint32_t(e.usize));
    le16(cd, uint32_t(e.name.size()));
    le16(cd, uint32_t(extra.size()));
    le16(cd, 0);
    le16(cd, 0);
    le16(cd, 0);
    le32(cd, e.mode << 16);
    le32(cd, offset);
    cd += e.name + extra;
  }
  const uint32_t cdAt = uint32_t(out.size());
  out += cd;
  le32(out, 0x06054b50);
  le16(out, 0);
  le16(out, 0);
  le16(out, uint32_t(entries.size()));
  le16(out, uint32_t(entries.size()));
  le32(out, uint32_t(cd.size()));
  le32(out, cdAt);
  le16(out, 0);
  std::ofstream(path, std::ios::binary) << out;
}

// A deflate stream of `total` zero bytes made from one flushed block repeated, so a test can
// carry a database that inflates to gigabytes in a few megabytes without compressing them.
inline RawEntry ZeroBomb(std::string name, uint64_t total) {
  const size_t chunk = 1 << 20;
  std::string zeros(chunk, '\0');
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string block(chunk, '\0');
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = chunk;
  z.next_out = reinterpret_cast<Bytef*>(block.data());
  z.avail_out = chunk;
  deflate(&z, Z_FULL_FLUSH);
  block.resize(chunk - z.avail_out);
  std::string tail(64, '\0');
  z.next_out = reinterpret_cast<Bytef*>(tail.data());
  z.avail_out = 64;
  deflate(&z, Z_FINISH);
  tail.resize(64 - z.avail_out);
  deflateEnd(&z);
  RawEntry e;
  e.name = std::move(name);
  e.method = 8;
  const uint64_t blocks = total / chunk;
  e.data.reserve(block.size() * blocks + tail.size());
  for (uint64_t i = 0; i < blocks; ++i) e.data += block;
  e.data += tail;
  e.usize = blocks * chunk;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), chunk);
  uLong all = 0;
  for (uint64_t i = 0; i < blocks; ++i) all = crc32_combine(all, crc, chunk);
  e.crc = uint32_t(all);
  return e;
}

}  // namespace tavi::testing
