// The file map: every byte of the image falls in one of at most 16,384
// bins; a bin is a column stacked with its kinds' shares, so no kind hides.
#include "map.h"

#include "common.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <vector>

namespace eqxtool {
namespace {

constexpr unsigned kColumns = 1024;   // bins per band, one pixel each
constexpr unsigned kMaxBands = 16;    // so that any map stays about 1 MB
constexpr unsigned kBandHeight = 14, kBandGap = 2, kLeft = 10, kTop = 44;

// The library's block kinds (1 to 13), then the two that are not blocks.
constexpr unsigned kUnreachable = EQX_BFREELIST + 1, kSlack = EQX_BFREELIST + 2, kKinds = kSlack + 1;

// Bytes that nothing names in a sound file: blocks left behind by rewrites.
constexpr const char *kLeftBehind = "#c49c94";

// Kinds are numbered from 1, as the library's block kinds.
const SpaceKind &style(unsigned kind) { return kSpaceKinds[kind - 1]; }

std::string xmlText(const std::string &s) {
  std::string o;
  for (unsigned char c : s) {
    switch (c) {
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '&': o += "&amp;"; break;
      case '"': o += "&quot;"; break;
      default:
        if (c < 0x20 || c >= 0x7F)  // control bytes cannot be in XML; the rest may not be UTF-8
          o += '?';
        else
          o += static_cast<char>(c);
    }
  }
  return o;
}

struct Bins {
  std::uint64_t size, per;  // the image, and bytes per bin
  std::vector<std::array<std::uint64_t, kKinds>> bytes;
  // Adds [off, off + len) of kind, spread over the bins it falls in.
  void add(std::uint64_t off, std::uint64_t len, unsigned kind) {
    if (off >= size) return;
    len = std::min(len, size - off);
    while (len > 0) {
      const std::uint64_t b = off / per, room = (b + 1) * per - off, n = std::min(room, len);
      bytes[b][kind] += n;
      off += n;
      len -= n;
    }
  }
};

void addBlock(void *ctx, std::uint64_t off, std::uint64_t len, std::uint8_t kind) {
  static_cast<Bins *>(ctx)->add(off, len, kind <= EQX_BFREELIST ? kind : kUnreachable);
}

}  // namespace

std::string spaceMap(const char *file, eQX *db, eqx_space *accounts, int32_t *problems) {
  Bins bins;
  bins.size = db->size;
  const std::uint64_t most = std::uint64_t(kColumns) * kMaxBands;
  bins.per = std::max<std::uint64_t>(1, (db->size + most - 1) / most);
  const std::uint64_t count = (db->size + bins.per - 1) / bins.per;
  bins.bytes.assign(count, {});
  eqx_space &s = *accounts;
  *problems = eqx_spaceEach(db, &s, addBlock, &bins);
  // What no block covers is unreachable below the cursor, slack above it.
  for (std::uint64_t b = 0; b < count; b++) {
    const std::uint64_t from = b * bins.per, to = std::min(from + bins.per, bins.size);
    const std::uint64_t allocTo = std::min(to, std::max(from, s.allocated));
    std::uint64_t covered = 0;
    for (unsigned k = EQX_BHEADER; k <= EQX_BFREELIST; k++) covered += bins.bytes[b][k];
    if (allocTo - from > covered) bins.bytes[b][kUnreachable] += allocTo - from - covered;
    bins.bytes[b][kSlack] += to - allocTo;
  }

  const unsigned bands = static_cast<unsigned>((count + kColumns - 1) / kColumns);
  const unsigned legendTop = kTop + bands * (kBandHeight + kBandGap) + 16;
  const unsigned width = kLeft * 2 + kColumns, height = legendTop + (kKinds - 1) * 18 + 10;
  std::string o;
  char line[512];
  std::snprintf(line, sizeof line,
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%u\" height=\"%u\" viewBox=\"0 0 %u %u\" "
                "font-family=\"sans-serif\" font-size=\"12\">\n"
                "<rect width=\"100%%\" height=\"100%%\" fill=\"#ffffff\"/>\n",
                width, height, width, height);
  o += line;
  std::snprintf(line, sizeof line,
                "<text x=\"%u\" y=\"18\" font-size=\"14\" font-weight=\"bold\">%s</text>\n"
                "<text x=\"%u\" y=\"34\">%" PRIu64 " bytes, cursor (dataEnd) at %" PRIu64 "; each pixel %" PRIu64
                " byte%s, from offset 0 left to right, band by band</text>\n",
                kLeft, xmlText(file).c_str(), kLeft, s.size, s.allocated, bins.per, bins.per == 1 ? "" : "s");
  o += line;
  // What no structure names is left behind by rewrites in a sound file, and
  // drawn apart from the alarm colour, which it takes in a damaged one.
  const bool alarm = *problems != 0 || s.unreachable * 2 > (s.allocated > s.header ? s.allocated - s.header : 0);
  const auto colour = [&](unsigned k) { return k == kUnreachable && !alarm ? kLeftBehind : style(k).colour; };
  // Each bin a column of its kinds' shares, in kind order from the top,
  // rounded to whole pixels (a kind that holds bytes gets one at least);
  // runs of bins with the same column are drawn as one.
  std::vector<std::array<std::uint8_t, kKinds>> stacks(count);
  for (std::uint64_t b = 0; b < count; b++) {
    const auto &v = bins.bytes[b];
    std::uint64_t total = 0;
    for (unsigned k = 1; k < kKinds; k++) total += v[k];
    unsigned used = 0, biggest = 1;
    for (unsigned k = 1; k < kKinds; k++) {
      if (v[k] == 0) continue;
      const unsigned h = std::max<unsigned>(1, static_cast<unsigned>((v[k] * kBandHeight + total / 2) / std::max<std::uint64_t>(total, 1)));
      stacks[b][k] = static_cast<std::uint8_t>(h);
      used += h;
      if (v[k] > v[biggest]) biggest = k;
    }
    while (used > kBandHeight) {  // the ones-at-least made it too tall: the biggest gives way
      unsigned k = biggest;
      if (stacks[b][k] <= 1)
        for (k = 1; k < kKinds && stacks[b][k] <= 1; k++) {
        }
      if (k == kKinds) break;
      stacks[b][k]--;
      used--;
    }
    if (used < kBandHeight && total) stacks[b][biggest] = static_cast<std::uint8_t>(stacks[b][biggest] + kBandHeight - used);
  }
  // One path a kind: a subpath for each of its rectangles (a map of any
  // file stays small).
  std::vector<std::string> paths(kKinds);
  for (std::uint64_t b = 0; b < count;) {
    std::uint64_t e = b + 1;
    while (e < count && e % kColumns != 0 && stacks[e] == stacks[b]) e++;
    const unsigned band = static_cast<unsigned>(b / kColumns), x = static_cast<unsigned>(b % kColumns);
    unsigned y = kTop + band * (kBandHeight + kBandGap);
    for (unsigned k = 1; k < kKinds; k++) {
      if (stacks[b][k] == 0) continue;
      std::snprintf(line, sizeof line, "M%u %uh%uv%uh-%uz", kLeft + x, y, static_cast<unsigned>(e - b), unsigned(stacks[b][k]),
                    static_cast<unsigned>(e - b));
      paths[k] += line;
      y += stacks[b][k];
    }
    b = e;
  }
  for (unsigned k = 1; k < kKinds; k++)
    if (!paths[k].empty()) o += "<path data-kind=\"" + std::string(style(k).name) + "\" fill=\"" + colour(k) + "\" d=\"" + paths[k] + "\"/>\n";
  o += "<g class=\"legend\">\n";
  for (unsigned k = 1; k < kKinds; k++) {
    const unsigned y = legendTop + (k - 1) * 18;
    const std::uint64_t total = s.*style(k).bytes;
    const double share = s.size ? 100.0 * double(total) / double(s.size) : 0;
    std::snprintf(line, sizeof line,
                  "<rect x=\"%u\" y=\"%u\" width=\"12\" height=\"12\" fill=\"%s\"/>"
                  "<text x=\"%u\" y=\"%u\" data-kind=\"%s\" data-bytes=\"%" PRIu64 "\">%s: %" PRIu64
                  " bytes (%.1f%%)</text>\n",
                  kLeft, y, colour(k), kLeft + 18, y + 11, style(k).name, total,
                  k == kUnreachable && !alarm ? "unreachable (left behind by rewrites)" : style(k).name, total, share);
    o += line;
  }
  o += "</g>\n</svg>\n";
  return o;
}

}  // namespace eqxtool
