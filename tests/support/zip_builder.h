// Zip archives built by hand in memory, for workbook fixtures: real zips as any program writes
// them, and hostile ones no program would (an entry that inflates to a gigabyte from a megabyte,
// an entry flagged as encrypted, sizes that lie). Deflated entries use raw deflate from zlib.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavi::testing {

class ZipBuilder {
 public:
  // A deflated entry holding `data`.
  ZipBuilder& Add(std::string name, std::string_view data) {
    // Short entries are stored: deflating each of ten thousand would set up ten thousand windows.
    const bool store = data.size() < 64;
    Entry e{std::move(name), store ? std::string(data) : deflate(data, true),
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())), data.size()};
    e.method = store ? 0 : 8;
    entries_.push_back(std::move(e));
    return *this;
  }

  // A deflated entry whose content is `piece` repeated `times` times, built without ever holding
  // the whole content: `piece` is deflated once as an independent block and the block repeated.
  ZipBuilder& AddRepeated(std::string name, std::string_view head, std::string_view piece, size_t times) {
    std::string out = deflateBlock(head, false);
    const std::string block = deflateBlock(piece, false);
    for (size_t i = 0; i < times; ++i) out += block;
    out += deflateBlock("", true);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
    const uLong pieceCrc = crc32(0, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
    for (size_t i = 0; i < times; ++i) crc = crc32_combine(crc, pieceCrc, static_cast<z_off_t>(piece.size()));
    entries_.push_back(Entry{std::move(name), std::move(out), crc, head.size() + piece.size() * times});
    return *this;
  }

  // The last entry claims `size` inflated bytes instead of its real size.
  ZipBuilder& DeclareSize(uint64_t size) {
    entries_.back().size = size;
    return *this;
  }
  // The last entry is flagged as encrypted (traditional PKWARE encryption).
  ZipBuilder& Encrypted() {
    entries_.back().flags |= 1;
    return *this;
  }

  std::string Bytes() const {
    std::string out, central;
    for (const auto& e : entries_) {
      const uint32_t offset = static_cast<uint32_t>(out.size());
      header(out, 0x04034b50, e, false, 0);
      out += e.name;
      out += e.data;
      header(central, 0x02014b50, e, true, offset);
      central += e.name;
    }
    const uint32_t cdOffset = static_cast<uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<uint16_t>(entries_.size()));
    put16(out, static_cast<uint16_t>(entries_.size()));
    put32(out, static_cast<uint32_t>(central.size()));
    put32(out, cdOffset);
    put16(out, 0);
    return out;
  }

 private:
  struct Entry {
    std::string name;
    std::string data;  // deflated
    uLong crc = 0;
    uint64_t size = 0;  // declared inflated size
    uint16_t flags = 0;
    uint16_t method = 8;  // 0 stored, 8 deflated
  };

  static void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
  }
  static void put32(std::string& s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v & 0xffff));
    put16(s, static_cast<uint16_t>(v >> 16));
  }
  static void header(std::string& s, uint32_t sig, const Entry& e, bool central, uint32_t offset) {
    put32(s, sig);
    if (central) put16(s, 20);  // made by
    put16(s, 20);               // needed
    put16(s, e.flags);
    put16(s, e.method);
    put16(s, 0);  // time
    put16(s, 0x21);  // date: 1980-01-01
    put32(s, static_cast<uint32_t>(e.crc));
    put32(s, static_cast<uint32_t>(e.data.size()));
    put32(s, static_cast<uint32_t>(e.size));
    put16(s, static_cast<uint16_t>(e.name.size()));
    put16(s, 0);  // extra
    if (central) {
      put16(s, 0);  // comment
      put16(s, 0);  // disk
      put16(s, 0);  // internal attributes
      put32(s, 0);  // external attributes
      put32(s, offset);
    }
  }

  static std::string deflate(std::string_view data, bool last) { return deflateBlock(data, last); }

  // Raw deflate of `data`, ended by a full flush (so that the bytes stand alone and can be
  // repeated) or, when `last`, by the final block.
  static std::string deflateBlock(std::string_view data, bool last) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    ::deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }

  std::vector<Entry> entries_;
};

inline constexpr std::string_view MainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

inline std::string OneSheetWorkbookXml() {
  return R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>)";
}

// The parts every workbook has except its sheet and shared strings, which the caller adds as
// "xl/worksheets/sheet1.xml" (relationship rId1) and "xl/sharedStrings.xml".
inline ZipBuilder WorkbookFrame(const std::string& workbookXml = OneSheetWorkbookXml(), std::string_view extraRels = "") {
  ZipBuilder z;
  z.Add("[Content_Types].xml",
        R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)");
  z.Add("_rels/.rels",
        R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)");
  z.Add("xl/workbook.xml", workbookXml);
  z.Add("xl/_rels/workbook.xml.rels",
        std::string(R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId9" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)") +
            std::string(extraRels) + "</Relationships>");
  return z;
}

// A workbook of one sheet whose <sheetData> content is `rows` (and shared strings `sst`, the
// <si> elements, when given).
inline std::string SheetWorkbook(std::string_view rows, std::string_view sst = "") {
  ZipBuilder z = WorkbookFrame();
  z.Add("xl/worksheets/sheet1.xml", std::string(R"(<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)") +
                                        std::string(rows) + "</sheetData></worksheet>");
  if (!sst.empty()) {
    z.Add("xl/sharedStrings.xml", std::string(R"(<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)") +
                                      std::string(sst) + "</sst>");
  }
  return z.Bytes();
}

}  // namespace tavi::testing
