// Every offset and size of the on-image structures, in one place. All words
// are unsigned 64-bit, little-endian, unaligned.
#ifndef EQX_LAYOUT_H
#define EQX_LAYOUT_H

#include <cstdint>

namespace eqx::layout {

// File header: 39 bytes at offset 0.
namespace hdr {
constexpr std::uint64_t magic = 0;        // "eQX" and a zero byte
constexpr std::uint64_t version = 4;      // 1
constexpr std::uint64_t writeVersion = 5; // 1; 0 corrupted; > 1 read-only
constexpr std::uint64_t comp = 6;         // compatibility byte
constexpr std::uint64_t dataEnd = 7;      // allocation cursor
constexpr std::uint64_t tableIndex = 15;  // table index block, 0 = none
constexpr std::uint64_t rootPage = 23;    // root page, 0 = none
constexpr std::uint64_t spare = 31;       // not interpreted
constexpr std::uint64_t size = 39;
constexpr std::uint8_t versionValue = 1;
constexpr std::uint8_t writeVersionValue = 1;
constexpr std::uint8_t compValue = 0x84;  // 8 high, 4 low
}  // namespace hdr

// Mapping defaults.
constexpr std::uint64_t startSize = 1000;

// Table index block: 255 slots, then the table count.
namespace tindex {
constexpr unsigned maxTables = 255;
constexpr std::uint64_t count = 2040;
constexpr std::uint64_t size = 2041;
constexpr std::uint64_t slot(unsigned k) { return 8ull * k; }
}  // namespace tindex

// Table record: flags, field count, name, then 10-byte field descriptors.
// A field descriptor is laid out like the record's first 10 bytes.
namespace trec {
constexpr std::uint64_t flags = 0;
constexpr std::uint64_t fieldCount = 1;  // in a descriptor: the type code
constexpr std::uint64_t type = 1;
constexpr std::uint64_t name = 2;
constexpr std::uint64_t nameWidth = 8;   // inline names: up to 7 bytes + NUL
constexpr std::uint64_t desc(unsigned i) { return 10 + 10ull * i; }
// Bit 1 of a field descriptor's flags: the field may have a key index (a
// hint that spares writes to other fields the directory lookup).
constexpr std::uint8_t keyedBit = 1;
// Bit 2: the field's key index holds exact entries (every write takes the
// record's old entry out before it files the new one); an index without it
// was made by an older writer and is built anew at the first writable open.
constexpr std::uint8_t exactBit = 2;
constexpr std::uint64_t size(unsigned fields) { return 10ull * (fields + 1); }
}  // namespace trec

// Record head: flags, inline data or data block location, table number.
namespace head {
constexpr std::uint64_t flags = 0;
constexpr std::uint64_t data = 1;
constexpr std::uint64_t inlineMax = 8;
constexpr std::uint64_t table = 9;
constexpr std::uint64_t size = 10;
// Bit 1 of the flags: the data block holds, after the field data, one bit
// per field (field i: byte i / 8, bit i % 8), set while it holds no value.
// Records without absent values never have it: they are as they always were.
constexpr std::uint8_t marksBit = 1;
constexpr std::uint32_t marksBytes(unsigned fields) { return (fields + 7) / 8; }
// Bit 2 of the flags: a record eqx_dataMk made that eqx_rlAdd has not
// filed since. No list files it (a slot that named the head before it was
// deleted and made again gives nothing) and no key index holds it. Records
// of earlier writers never have it: they are as they always were.
constexpr std::uint8_t unfiledBit = 2;
inline bool unfiled(const std::uint8_t *head) { return (head[flags] >> unfiledBit) & 1; }
// Bit 3: a head the library took back from a deleted record (unfiled too),
// kept in its table's free heads for the next record. Bits 4 to 7: how
// many records the head has been before (a location handed out again
// differs from the old one by it; a head is not taken back after 15).
constexpr std::uint8_t freeBit = 3;
constexpr unsigned generationShift = 4;
constexpr unsigned maxGeneration = 15;
inline unsigned generation(const std::uint8_t *head) { return head[flags] >> generationShift; }
}  // namespace head

// String slot of a type-5 field (and of a type-11 one): hash, then the
// text (byte string block) location.
namespace sslot {
constexpr std::uint64_t hash = 0;
constexpr std::uint64_t text = 2;
}  // namespace sslot

// List page: marker, element size, used count, four slots, back/next/anchor.
namespace lpage {
constexpr std::uint8_t headMarker = 76;  // 'L'
constexpr std::uint8_t contMarker = 108; // 'l'
constexpr unsigned slots = 4;
constexpr std::uint64_t marker = 0;
constexpr std::uint64_t esize = 1;
constexpr std::uint64_t used = 2;
constexpr std::uint64_t slot(unsigned s, std::uint64_t k) { return 3 + s * k; }
constexpr std::uint64_t back(unsigned s) { return 3 + 4ull * s; }
constexpr std::uint64_t next(unsigned s) { return 11 + 4ull * s; }
constexpr std::uint64_t anchor(unsigned s) { return 19 + 4ull * s; }
constexpr std::uint64_t size(unsigned s) { return 27 + 4ull * s; }
}  // namespace lpage

// Tree page: marker, link byte, 256 slots, prev word.
namespace tpage {
constexpr std::uint8_t markerValue = 84;  // 'T'
constexpr std::uint64_t marker = 0;
constexpr std::uint64_t link = 1;
constexpr std::uint64_t slot(unsigned k) { return 2 + 8ull * k; }
constexpr std::uint64_t prev = 2050;
constexpr std::uint64_t size = 2058;
}  // namespace tpage

// Root page: one tree page location per root list.
namespace rpage {
constexpr unsigned lists = 2;
constexpr std::uint64_t tree(unsigned nol) { return 8ull * nol; }
constexpr std::uint64_t size = 16;
}  // namespace rpage

// Key index directory, named by the prev word of root list 0's tree page
// (which the root list never reads; 0: no key indexes).
// Entries name an index head; the count is the commit point of an entry.
namespace kdir {
constexpr std::uint8_t markerValue = 75;  // 'K'
constexpr std::uint64_t marker = 0;
constexpr std::uint64_t capacity = 1;
constexpr std::uint64_t count = 2;
constexpr std::uint64_t entry(unsigned i) { return 3 + 10ull * i; }
constexpr std::uint64_t eTable = 0;  // table number
constexpr std::uint64_t eField = 1;  // field number
constexpr std::uint64_t eHead = 2;   // index head location
constexpr std::uint64_t size(unsigned cap) { return 3 + 10ull * cap; }
constexpr unsigned firstCapacity = 8;
constexpr unsigned maxCapacity = 255;
}  // namespace kdir

// Key index head: what it indexes and its root node (a bucket or a tree
// page); the root word is the commit point of a burst of the root.
namespace khead {
constexpr std::uint8_t markerValue = 73;  // 'I'
constexpr std::uint64_t marker = 0;
constexpr std::uint64_t table = 1;
constexpr std::uint64_t field = 2;
constexpr std::uint64_t type = 3;  // the field's type code when it was made
constexpr std::uint64_t root = 4;
constexpr std::uint64_t size = 12;
}  // namespace khead

// Key index bucket: entries in key order [0, sorted), then appended ones
// [sorted, count); count is the commit point of an append. The path is the
// key bytes that lead to it from the root, one per tree level.
namespace kbucket {
constexpr std::uint8_t markerValue = 66;  // 'B'
constexpr std::uint64_t marker = 0;
constexpr std::uint64_t esize = 1;     // 16 (numbers) or 24 (texts)
constexpr std::uint64_t depth = 2;     // 16-bit
constexpr std::uint64_t capacity = 4;  // 16-bit
constexpr std::uint64_t sorted = 6;    // 16-bit
constexpr std::uint64_t count = 8;     // 16-bit
constexpr std::uint64_t path = 10;
constexpr std::uint64_t entries(unsigned d) { return path + d; }
constexpr std::uint64_t size(unsigned d, unsigned es, unsigned cap) { return path + d + std::uint64_t(es) * cap; }
constexpr unsigned firstCapacity = 4;
constexpr unsigned burstAt = 64;       // a full bucket of this many bursts into a tree page
constexpr unsigned maxCapacity = 65535;
constexpr unsigned maxDepth = 64;      // deeper buckets grow instead of bursting
constexpr unsigned maxTail = 16;       // appended entries before a bucket is rebuilt in order
constexpr unsigned readTail = 64;      // the most appended entries a reader accepts
// Entry words: numbers (key, record); texts (8 key bytes from the bucket's
// depth on, record, length in the low and a 32-bit hash in the high half).
constexpr unsigned numSize = 16;
constexpr unsigned textSize = 24;
constexpr std::uint64_t eKey = 0;
constexpr std::uint64_t eRec = 8;
constexpr std::uint64_t eAux = 16;
}  // namespace kbucket

// Key index node of the B+tree layout: a 4096-byte page of whole keys in
// order. Slots (16-bit entry offsets, in key order) grow up from the head,
// entries down from the page's end; removed entries leave dead bytes that
// the next rewrite of the page drops. A leaf's entry is a record's key; an
// inner page's entry names the child whose keys are at least its key
// (child 0 holds the keys below the first entry). Leaves chain in key order.
namespace knode {
constexpr std::uint8_t leafMarker = 76;   // 'L'
constexpr std::uint8_t innerMarker = 78;  // 'N'
constexpr std::uint64_t marker = 0;
constexpr std::uint64_t level = 1;   // 0 for a leaf; a child is one level below its parent
constexpr std::uint64_t count = 2;   // 16-bit: entries
constexpr std::uint64_t heap = 4;    // 16-bit: where the entry bytes begin
constexpr std::uint64_t next = 8;    // a leaf: the next leaf in key order (0: the last)
constexpr std::uint64_t child0 = 16; // an inner page: the child below its first key
constexpr std::uint64_t slot(unsigned i) { return 24 + 2ull * i; }
// A number index's pages have no slots: entry i (all of one size, es)
// lies at fixedEntry(i, es), in key order.
constexpr std::uint64_t fixedEntry(unsigned i, unsigned es) { return 24 + std::uint64_t(es) * i; }
constexpr std::uint64_t size = 4096;
constexpr unsigned maxLevel = 24;
// Entry: an inner page's child (8), then the record head's location (8),
// the key's length (16-bit) and its bytes; a key longer than inlineMax is
// a byte string block (the record layout's) named by 8 bytes, with
// longKey in the length. Number keys are their 8-byte ordered word.
constexpr std::uint64_t eRec = 0;
constexpr std::uint64_t eLen = 8;
constexpr std::uint64_t eKey = 10;
constexpr unsigned inlineMax = 48;
constexpr std::uint16_t longKey = 0xFFFF;
constexpr std::uint64_t entrySize(std::uint64_t len, bool inner) {
  return (inner ? 8 : 0) + eKey + (len <= inlineMax ? len : 8);
}
}  // namespace knode

// Free space: blocks the library gave back, kept for its own allocations.
// The directory (named by the prev word of root list 1's tree page, which
// the root list never reads) names a chain of free pages for each size
// class; a second
// block names the chains of each table's free record heads and of its root
// lists' free slots. A page's entries are blocks no structure names.
namespace fdir {
constexpr std::uint8_t markerValue = 70;  // 'F'
constexpr std::uint64_t marker = 0;
constexpr unsigned exactMax = 128;        // sizes 1 to 128 a class each; above, one a power of two
constexpr unsigned classes = exactMax + 25;
constexpr unsigned classOf(std::uint64_t size) {
  if (size <= exactMax) return static_cast<unsigned>(size - 1);
  unsigned b = 0;
  for (std::uint64_t v = size - 1; v != 0; v >>= 1) b++;
  return exactMax + (b - 8);              // (2^(b-1), 2^b]
}
constexpr std::uint64_t word(unsigned c) { return 8 + 8ull * c; }
constexpr std::uint64_t tables = word(classes);  // the table chains' block, 0 = none yet
constexpr std::uint64_t size = tables + 8;
// The table chains' block: free heads of table t at word t, free slots of
// its root list nol at word 256 + 2t + nol.
constexpr unsigned headChain(unsigned t) { return t; }
constexpr unsigned slotChain(unsigned t, unsigned nol) { return 256 + 2 * t + nol; }
constexpr unsigned tableChains = 768;
constexpr std::uint64_t tablesSize = 8ull * tableChains;
}  // namespace fdir

// Free page: entries of one chain, the newest last; chains run down from
// the page the directory names to fuller pages, and keep an emptied page
// above for the next give.
namespace fpage {
constexpr std::uint8_t markerValue = 102;  // 'f'
constexpr std::uint64_t marker = 0;
constexpr std::uint64_t owner = 2;   // 16-bit: the chain (a size class, or 0x1000 + a table chain)
constexpr std::uint64_t count = 4;   // 16-bit
constexpr std::uint64_t up = 8;      // the emptier page above, 0 = none
constexpr std::uint64_t down = 16;   // the fuller page below, 0 = none
constexpr std::uint64_t entry(unsigned i) { return 24 + 16ull * i; }
constexpr std::uint64_t eLoc = 0;    // the block
constexpr std::uint64_t eSize = 8;   // 32-bit: its length
constexpr std::uint64_t eCheck = 12; // 32-bit: check(block, length, chain)
constexpr std::uint64_t entrySize = 16;
// An entry's check word: damage to an entry (or an entry of another chain)
// is found before its block is handed out.
constexpr std::uint32_t check(std::uint64_t loc, std::uint32_t len, unsigned chain) {
  std::uint64_t h = (loc ^ (std::uint64_t(len) << 32 | chain)) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return static_cast<std::uint32_t>(h >> 32);
}
constexpr unsigned capacity = 32;
constexpr std::uint64_t size = entry(capacity);
constexpr std::uint16_t tableOwner = 0x1000;
}  // namespace fpage

// Commit log beside a writable file ("<file>-log"): a header, then entries
// of a location, a length and that many bytes of the file as committed.
// Gone after a clean close; the checksum covers the header's first 40
// bytes and every entry.
// A log begins with its head (64 bytes); its records follow, each chained
// to the one before by its checksum (the first to the head's salt), so that
// a record of an earlier run of the log, a cut or a swap ends the run. The
// first release's logs hold records of the older kind (magic "eQXlog1") from
// offset 0, each checked alone.
namespace clog {
constexpr char headMagicValue[8] = {'e', 'Q', 'X', 'l', 'o', 'g', '2', '\0'};
constexpr std::uint64_t hMagic = 0;
constexpr std::uint64_t hSalt = 8;       // random for each run of the log
constexpr std::uint64_t hFirst = 16;     // the number of its first commit
constexpr std::uint64_t hFileHeader = 24;  // checksum of the file's 39 header bytes when the run began
constexpr std::uint64_t hChecksum = 32;  // of bytes 0 to 31
constexpr std::uint64_t headSize = 64;   // the rest zero
constexpr char recordMagicValue[8] = {'e', 'Q', 'X', 'r', 'e', 'c', '2', '\0'};
// Commit numbers stay below 2^56, so that a reader's lock byte
// (2^40 + n) is far inside a file offset.
constexpr std::uint64_t maxSequence = std::uint64_t(1) << 56;
constexpr char magicValue[8] = {'e', 'Q', 'X', 'l', 'o', 'g', '1', '\0'};
constexpr std::uint64_t magic = 0;
constexpr std::uint64_t sequence = 8;   // commits made through this log
constexpr std::uint64_t count = 16;     // 32-bit: entries
constexpr std::uint64_t pageSize = 20;  // 32-bit: the writer's page size
constexpr std::uint64_t fileSize = 24;  // the file's length at the commit
constexpr std::uint64_t cursor = 32;    // the committed dataEnd
constexpr std::uint64_t checksum = 40;
constexpr std::uint64_t size = 48;
constexpr std::uint64_t eLoc = 0;       // entry: file offset
constexpr std::uint64_t eLen = 8;       // 32-bit: length
constexpr std::uint64_t eData = 12;     // then the bytes
}  // namespace clog

// A replica's entry (cluster/replica): the bytes one replicated commit
// changed, or (a snapshot) the whole image up to its cursor.
namespace rep {
constexpr char magicValue[8] = {'e', 'Q', 'X', 'r', 'e', 'p', '1', '\0'};
constexpr std::uint64_t magic = 0;
constexpr std::uint64_t cluster = 8;   // the cluster's identity (0 only in the first commit's entry of a new cluster)
constexpr std::uint64_t base = 16;     // the replicated commit it follows; a snapshot's: the one it holds
constexpr std::uint64_t length = 24;   // the image's length after it
constexpr std::uint64_t cursor = 32;   // dataEnd after it
constexpr std::uint64_t count = 40;    // 32-bit: ranges
constexpr std::uint64_t flags = 44;    // 32-bit: bit 0, a snapshot
constexpr std::uint64_t prev = 48;     // the state it follows: that commit's mark (eqx_replica's "state")
constexpr std::uint64_t checksum = 56; // of bytes 64 on, seeded with that of bytes 0 to 55
constexpr std::uint64_t size = 64;
constexpr std::uint64_t rLoc = 0;      // range: image offset
constexpr std::uint64_t rLen = 8;      // 32-bit: length
constexpr std::uint64_t rData = 12;    // then the bytes
constexpr std::uint32_t flagSnapshot = 1;
}  // namespace rep

}  // namespace eqx::layout

namespace eqx::layout {
// Stored width of each field type code; 0 for codes that are not types. A
// table of every byte: a width is one load, with no test of the code.
inline constexpr std::uint8_t kFieldWidths[256] = {0, 1, 2, 4, 8, 10,  // 1-4 unsigned, 5 text slot
                                                   1, 2, 4, 8,          // 6-9 signed
                                                   8,                   // 10 IEEE 754 double
                                                   10};                 // 11 byte string slot, laid out as a text's
constexpr unsigned fieldWidth(std::uint8_t code) { return kFieldWidths[code]; }
constexpr std::uint8_t typeString = 5;
constexpr std::uint8_t typeS8 = 6, typeS64 = 9, typeF64 = 10, typeBytes = 11;
// Texts and byte strings: a slot (hash, block location) naming a block.
constexpr bool isSlot(std::uint8_t code) { return code == typeString || code == typeBytes; }

// Byte string block, named by a type-11 slot's location word: a 32-bit
// length, the bytes, and a zero byte (so that bytes without a zero byte
// read as a text in place).
namespace bblock {
constexpr std::uint64_t length = 0;
constexpr std::uint64_t data = 4;
constexpr std::uint64_t size(std::uint64_t len) { return 5 + len; }
constexpr std::uint64_t maxLength = 0xFFFFFFFFull - 5;  // a block is at most 2^32 - 1 bytes
}  // namespace bblock
}  // namespace eqx::layout

#endif
