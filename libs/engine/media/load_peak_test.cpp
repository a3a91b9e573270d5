// What loading a photo file really holds on the heap (this program counts
// every allocation: base_heap_meter): the file read whole and its decode,
// against the memory budget, also when several loads run at once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/heap_meter.hpp"
#include "base/ledger.hpp"
#include "base/ledger_testing.hpp"
#include "base/testing.hpp"
#include "codecs/testing.hpp"
#include "engine/cmd/preview/convert.hpp"
#include "engine/cmd/preview/previews.hpp"
#include "engine/cmd/reads.hpp"
#include "engine/exporting/run.hpp"
#include "engine/files/regular.hpp"
#include "engine/media/files.hpp"
#include "engine/media/render_job.hpp"
#include "engine/previews/smart.hpp"
#include "engine/merge/merge.hpp"
#include "engine/exporting/write.hpp"
#include "tiff/writer.hpp"
#include "engine/session/session.hpp"
#include "catalog/testing.hpp"
#include "json/json.hpp"
#include "engine/sidecars/read.hpp"
#include "engine/sidecars/testing.hpp"
#include "engine/sidecars/write.hpp"

namespace {

namespace files = engine::files;
namespace ledger = base::ledger;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// noisy_interlaced_png: an Adam7-interlaced 8-bit RGB PNG of random samples
// (it does not compress: the file is about as large as its samples, and is
// decoded whole at every size).
std::vector<std::uint8_t> noisy_interlaced_png(std::uint32_t side) {
  struct Pass {
    std::uint32_t x0, y0, dx, dy;
  };
  constexpr std::array<Pass, 7> kPasses{{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                         {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};
  std::mt19937 random(7);
  std::vector<std::vector<std::uint8_t>> rows;
  for (const Pass& p : kPasses) {
    const std::uint32_t w = side > p.x0 ? (side - p.x0 + p.dx - 1) / p.dx : 0;
    const std::uint32_t h = side > p.y0 ? (side - p.y0 + p.dy - 1) / p.dy : 0;
    if (w == 0) continue;
    for (std::uint32_t y = 0; y < h; ++y) {
      std::vector<std::uint8_t> row(std::size_t{w} * 3);
      for (auto& v : row) v = static_cast<std::uint8_t>(random());
      rows.push_back(std::move(row));
    }
  }
  return codecs::testing::concat({codecs::testing::png_signature(), codecs::testing::png_ihdr(side, side, 8, 2, 1),
                                  codecs::testing::png_idat(rows), codecs::testing::png_chunk("IEND", {})});
}

using base::ledger::testing::BudgetScope;
using base::ledger::testing::OtherWork;
using base::ledger::testing::settles;

// bytes_read: what this process has read from files and pipes so far (the
// system's count, /proc/self/io's rchar).
std::uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every road that reads a photo file whole to decode it, as "" when it
// completed and its reason when it refused.
struct Road {
  const char* name;
  std::function<std::string(const std::string& path)> run;
};

std::vector<Road> roads() {
  auto text = [](const auto& r) { return r ? std::string() : std::string(r.error()); };
  return {
      {"loader", [=](const std::string& p) { return text((*files::fs_file_loader())(p, 512)); }},
      {"pair loader", [=](const std::string& p) { return text((*files::fs_pair_loader())(p, 512, {})); }},
      {"embedded preview",
       [](const std::string& p) {
         (void)(*files::fs_preview_loader())(p, 512);
         return std::string();
       }},
      {"import probe", [=](const std::string& p) { return text((*files::fs_prober())(p)); }},
      {"DNG conversion",
       [=](const std::string& p) {
         return text(engine::cmd::convert::write_dng_with(nullptr, p, {}, [](const std::filesystem::path&) {
           return false;
         }));
       }},
      {"smart preview", [=](const std::string& p) { return text(engine::smart::load(p)); }},
      {"merge frame",
       [=](const std::string& p) {
         engine::merge::MergeJob job;
         job.sources = {engine::merge::Source{catalog::model::PhotoId{1}, p, 0, 0, 0}};
         job.read_file = engine::merge::plain_read();
         return text(engine::merge::MergeJob::load_at(job, 512, true, 0.0f, 1.0f,
                                                      [](float, std::string_view) { return true; }));
       }},
  };
}

// The file's bytes are reserved beside its decode: loads of one large photo
// at once (the window's render jobs and the preview build) wait for room
// instead of each holding its copy of the file beside the others' decodes;
// a load alone whose file and decode pass the budget together is refused as
// too large, and so is a file larger than the budget.
TEST(LoadPeaks, FilesReadWholeShareTheBudgetWithTheirDecodes) {
  ASSERT_TRUE(base::heap_meter::counts_malloc());
  base::testing::TempDir dir;
  const std::string path = (dir.path() / "noise.png").string();
  const auto png = noisy_interlaced_png(2000);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  const auto loader = files::fs_file_loader();

  // One load alone: what it holds and what it reserves.
  base::ledger::reset_peak();
  base::heap_meter::reset_peak();
  std::uint64_t before = base::heap_meter::now();
  {
    auto l = (*loader)(path, 512);
    ASSERT_TRUE(l) << l.error();
  }
  const std::uint64_t alone = base::heap_meter::peak() - before;
  const std::uint64_t reserved = base::ledger::ledger().peak;
  ASSERT_EQ(base::ledger::ledger().reserved, 0u);
  EXPECT_GE(reserved, png.size() + std::uint64_t{2000} * 2000 * 3);
  EXPECT_LE(alone, reserved + 4 * kMiB);

  // Four at once in a budget that holds one of them and a half.
  {
    const std::uint64_t budget = reserved + reserved / 2;
    const BudgetScope scope(budget);
    base::heap_meter::reset_peak();
    before = base::heap_meter::now();
    std::atomic<int> loaded{0};
    std::array<std::string, 4> errors;
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
      threads.emplace_back([&, k] {
        auto l = (*loader)(path, 512);
        if (l && l->image->width == 512) ++loaded;
        else errors[k] = l ? "a picture of another size" : l.error();
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(loaded.load(), 4) << errors[0] << errors[1] << errors[2] << errors[3];
    EXPECT_LE(base::heap_meter::peak() - before, budget + 4 * kMiB) << "alone " << alone << " reserved " << reserved << " ledger peak " << base::ledger::ledger().peak << " waits " << base::ledger::ledger().waits;
    EXPECT_EQ(base::ledger::ledger().reserved, 0u);
  }
  // Alone, a file and its decode larger than the budget together, each
  // within it: the decode does not wait for the file's bytes, it is refused
  // as too large (the two would hold more than the budget), and leaves
  // nothing reserved.
  {
    const BudgetScope scope(reserved - 1);
    auto refused = (*loader)(path, 512);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "image too large: 2000\u00d72000");
    EXPECT_EQ(base::ledger::ledger().reserved, 0u);
  }
  // A file larger than the whole budget is refused unread.
  {
    const BudgetScope scope(png.size() - 1);
    auto refused = (*loader)(path, 512);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), path + ": too large to read within the memory budget");
  }
}

// Each road reserves the file's bytes before it reads them: beside other
// work that leaves less room than the file takes, it waits for the room
// (the heap never holds the file beside the other work), then completes
// or refuses with its reason; a file larger than the budget is refused as
// too large, unread.
TEST(LoadPeaks, EveryRoadReadingAPhotoWholeReservesItsBytes) {
  ASSERT_TRUE(base::heap_meter::counts_malloc());
  base::testing::TempDir dir;
  const std::string path = (dir.path() / "noise.png").string();
  const auto png = noisy_interlaced_png(1200);
  write_file(path, png);
  const std::uint64_t file = png.size();

  for (const Road& road : roads()) {
    SCOPED_TRACE(road.name);
    // What the road reserves and holds alone.
    base::ledger::reset_peak();
    (void)road.run(path);
    ASSERT_EQ(ledger::ledger().reserved, 0u);
    const std::uint64_t alone = ledger::ledger().peak;
    EXPECT_GE(alone, file);

    // Beside other work that leaves half the file's room.
    const std::uint64_t budget = alone + file;
    const std::uint64_t other = budget - file / 2;
    {
      const BudgetScope scope(budget);
      base::heap_meter::reset_peak();
      const std::uint64_t before = base::heap_meter::now();
      OtherWork work(other);
      const std::uint64_t waits = ledger::ledger().waits;
      std::atomic<bool> done{false};
      std::string reason;
      std::thread t([&] {
        reason = road.run(path);
        done = true;
      });
      EXPECT_TRUE(settles([&] { return done.load() || ledger::ledger().waits > waits; }));
      work.let_go();
      t.join();
      EXPECT_LE(base::heap_meter::peak() - before, budget + file / 4)
          << "the file's bytes were held beside the other work (" << reason << ")";
      EXPECT_EQ(ledger::ledger().reserved, 0u);
    }
    // A file larger than the whole budget: refused.
    {
      const BudgetScope scope(file - 1);
      const std::string reason = road.run(path);
      if (std::string(road.name) != "embedded preview") {
        EXPECT_EQ(reason, path + ": too large to read within the memory budget");
      }
      EXPECT_EQ(ledger::ledger().reserved, 0u);
    }
  }
}

// Files that are not what their length says: one that grew after it was
// opened is read (and reserved) to the length it had; a named pipe is
// refused unopened; a file of the system that says it is empty holds
// nothing; none of them leaves a reservation behind.
TEST(LoadPeaks, FilesReadWholeAreReservedAtTheLengthRead) {
  base::testing::TempDir dir;
  const std::string grows = (dir.path() / "grows.png").string();
  write_file(grows, std::vector<std::uint8_t>(4096, 7));
  {
    auto opened = engine::regular::open_photo(grows);
    ASSERT_TRUE(opened) << opened.error();
    std::ofstream(grows, std::ios::binary | std::ios::app) << std::string(1 << 20, 'x');
    auto read = engine::regular::read_reserved(*opened);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->bytes.size(), 4096u);
    EXPECT_EQ(ledger::ledger().reserved, 4096u);
  }
  EXPECT_EQ(ledger::ledger().reserved, 0u);

  const std::string fifo = (dir.path() / "pipe.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases{
      {fifo, fifo + ": not a regular file: a named pipe"},
      {"/proc/self/status", ""},  // length 0: read as empty, then not a picture
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto l = (*files::fs_file_loader())(c.path, 512);
    ASSERT_FALSE(l);
    if (!c.reason.empty()) {
      EXPECT_EQ(l.error(), c.reason);
    }
    EXPECT_EQ(ledger::ledger().reserved, 0u);
  }
}

// The ledger's read aheads under pressure: waiting ones are refused when
// the budget is lowered below them, one let go on another thread hands the
// turn on, and many reads of one large file at once all complete within
// the budget, a small photo among them waiting its turn instead of failing.
TEST(LoadPeaks, ReadAheadsWaitTheirTurnAndNeverForNothing) {
  constexpr std::uint64_t kBudget = 64 * kMiB;
  // Lowered while they wait: a file and a decode, each refused.
  {
    const BudgetScope scope(kBudget);
    OtherWork work(kBudget - kMiB);
    // (Counted before the threads start: they may wait before this one
    // runs again.)
    const std::uint64_t waits = ledger::ledger().waits;
    std::atomic<int> finished{0};
    bool file_ok = true;
    bool decode_ok = true;
    std::thread file([&] {
      ledger::ReadAhead ahead(8 * kMiB);
      file_ok = ahead.ok();
      ++finished;
    });
    std::thread decode([&] {
      decode_ok = ledger::reserve(1, 1, 8 * kMiB).has_value();
      ++finished;
    });
    EXPECT_TRUE(settles([&] { return ledger::ledger().waits >= waits + 2 || finished.load() == 2; }));
    ledger::set_budget(4 * kMiB);
    EXPECT_TRUE(settles([&] { return finished.load() == 2; })) << "a wait outlived a budget lowered below it";
    work.let_go();
    file.join();
    decode.join();
    EXPECT_FALSE(file_ok);
    EXPECT_FALSE(decode_ok);
  }
  EXPECT_EQ(ledger::ledger().reserved, 0u);

  // Let go on another thread than its own, before its decode reserved.
  {
    const BudgetScope scope(kBudget);
    std::unique_ptr<ledger::ReadAhead> ahead;
    std::thread([&] { ahead = std::make_unique<ledger::ReadAhead>(kMiB); }).join();
    ASSERT_TRUE(ahead->ok());
    std::thread([&] { ahead.reset(); }).join();
    std::atomic<bool> next_ok{false};
    std::thread next([&] {
      ledger::ReadAhead again(kMiB);
      next_ok = again.ok();
    });
    EXPECT_TRUE(settles([&] { return next_ok.load(); })) << "the next file waits for one already let go";
    if (!next_ok) ledger::set_budget(1);  // refuses it, so that the test ends
    next.join();
  }
  EXPECT_EQ(ledger::ledger().reserved, 0u);

  // Many loads of one large file at once, and a small photo among them.
  {
    const BudgetScope scope(kBudget);
    ledger::reset_peak();
    const std::uint64_t large = kBudget * 6 / 10, decode = kBudget * 3 / 10;
    std::atomic<int> ok{0};
    std::vector<std::thread> loads;
    for (int k = 0; k < 9; ++k)
      loads.emplace_back([&, k] {
        const std::uint64_t bytes = k == 4 ? kMiB : large;
        ledger::ReadAhead ahead(bytes);
        if (!ahead.ok()) return;
        auto hold = ledger::reserve(1, 1, k == 4 ? kMiB : decode);
        if (hold) ++ok;
      });
    for (auto& t : loads) t.join();
    EXPECT_EQ(ok.load(), 9);
    EXPECT_LE(ledger::ledger().peak, kBudget);
  }
  EXPECT_EQ(ledger::ledger().reserved, 0u);
}

}  // namespace

// A sidecar is read, parsed and merged inside what it reserves, whatever
// its shape (one long value, a long list, many properties or attributes,
// many empty elements): what the reading of Read Metadata from File and
// the writing of Save Metadata to File hold on the heap stays within the
// room they reserved; a sidecar whose room passes the budget is refused,
// unparsed.
TEST(LoadPeaks, ASidecarIsParsedAndMergedInsideItsReservation) {
  ASSERT_TRUE(base::heap_meter::counts_malloc());
  base::testing::TempDir dir;
  // numbered: n times `before`, a number, `after` (and the number again
  // and `last`, when given).
  const auto numbered = [](std::string_view before, std::string_view after, int n, std::string_view last = {}) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      out += std::string(before) + std::to_string(i) + std::string(after);
      if (!last.empty()) out += std::to_string(i) + std::string(last);
    }
    return out;
  };
  struct Shape {
    const char* name;
    std::string body, attributes;
  };
  const Shape shapes[] = {
      {"a long value", "<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">" + std::string(1 << 20, 'a') +
                           "</rdf:li></rdf:Alt></dc:description>", ""},
      {"a long list", "<dc:subject><rdf:Bag>" + numbered("<rdf:li>kw", "</rdf:li>", 20000) + "</rdf:Bag></dc:subject>", ""},
      {"many properties", numbered("<xmp:P", ">v</xmp:P", 12000, ">"), ""},
      {"many attributes", "", numbered(" xmp:A", "=\"v\"", 20000)},
      {"many empty elements", "<xmp:S><rdf:Description>" + numbered("<xmp:a", "/>", 20000) + "</rdf:Description></xmp:S>", ""},
  };
  const std::filesystem::path photo = dir / "a.jpg", side = dir / "a.xmp";
  write_file(photo.string(), {1});
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::string text = engine::sidecar_testing::packet(shape.body, shape.attributes);
    base::testing::write_file(side, text);
    const auto held = [](const std::function<void()>& work) {
      base::ledger::reset_peak();
      base::heap_meter::reset_peak();
      const std::uint64_t before = base::heap_meter::now();
      work();
      EXPECT_EQ(ledger::ledger().reserved, 0u);
      return std::pair{base::heap_meter::peak() - before, ledger::ledger().peak};
    };
    const auto [read, read_room] = held([&] {
      auto r = engine::sidecar::read_parsed(photo, false, engine::sidecar::SidecarNaming::Stem,
                                            engine::crs::Target::rendered());
      ASSERT_TRUE(r && r->data);
    });
    EXPECT_LE(read, read_room) << "the read took " << read << " bytes, reserved " << read_room;
    engine::sidecar::SidecarOrder order;
    order.path = side;
    order.original = photo;
    order.packet = engine::sidecar_testing::packet("<xmp:Rating>3</xmp:Rating>");
    order.stamp = "now";
    const auto [write, write_room] = held([&] { EXPECT_FALSE(engine::sidecar::write_order(order).error); });
    EXPECT_LE(write, write_room) << "the write took " << write << " bytes, reserved " << write_room;
    base::testing::write_file(side, text);
    {
      const BudgetScope scope(read_room / 2);
      auto refused = engine::sidecar::read_parsed(photo, false, engine::sidecar::SidecarNaming::Stem,
                                                  engine::crs::Target::rendered());
      ASSERT_TRUE(refused);
      ASSERT_FALSE(refused->data);
      EXPECT_EQ(refused->data.error(), "too large to read within the memory budget");
      EXPECT_EQ(engine::sidecar::write_order(order).error, side.string() + ": too large to read within the memory budget");
    }
  }
}

// All Metadata of a photo larger than the whole budget (a layered 16-bit
// TIFF of 1.45 GiB, most of it its layers' block): its metadata is read by
// its parts, never its pixels, and listed within a budget a small part of
// the file's; the sidecar's XMP beside it is parsed inside its room, and
// one that does not fit is refused, saying so.
TEST(LoadPeaks, AllMetadataOfAPhotoLargerThanTheBudgetReadsItsParts) {
  ASSERT_TRUE(base::heap_meter::counts_malloc());
  base::testing::TempDir dir;
  constexpr std::uint64_t kSize = std::uint64_t{1485} << 20;
  const std::string path = (dir.path() / "layers.tif").string();
  {
    // IFD0: its make, its XMP and the layers' block, which fills the file.
    std::vector<std::uint8_t> head = {'I', 'I', 42, 0, 8, 0, 0, 0, 3, 0};
    const auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
      for (std::uint32_t v : {std::uint32_t{tag} | std::uint32_t{type} << 16, count, value})
        for (int i = 0; i < 4; ++i) head.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const std::string xmp = "<x:xmpmeta><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                            "<rdf:Description xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='4'/></rdf:RDF></x:xmpmeta>";
    entry(271, 2, 7, 64);
    entry(700, 1, static_cast<std::uint32_t>(xmp.size()), 72);
    entry(37724, 7, static_cast<std::uint32_t>(kSize - 4096), 4096);
    head.resize(head.size() + 4, 0);
    head.resize(64, 0);
    for (char c : std::string("Layers", 7)) head.push_back(static_cast<std::uint8_t>(c));
    head.resize(72, 0);
    head.insert(head.end(), xmp.begin(), xmp.end());
    write_file(path, head);
    std::filesystem::resize_file(path, kSize);  // sparse: the layers take no disk
  }
  engine::Session s;
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{catalog::testing::photo(1, path)});
  const BudgetScope scope(64 * kMiB);
  base::ledger::reset_peak();
  base::heap_meter::reset_peak();
  const std::uint64_t before = base::heap_meter::now();
  auto listed = s.execute("photo.allMetadata", json::Value(json::Object{{"id", json::Value(std::uint64_t{1})}}));
  ASSERT_TRUE(listed) << listed.error().message();
  const std::string text = json::to_text(*listed);
  EXPECT_NE(text.find(R"("name":"Make","tag":271,"value":"Layers")"), std::string::npos) << text;
  EXPECT_NE(text.find("(" + std::to_string(kSize - 4096) + " bytes)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"name":"xmp:Rating","value":"4"})"), std::string::npos) << text;
  EXPECT_LT(base::heap_meter::peak() - before, 4 * kMiB);
  EXPECT_LE(base::heap_meter::peak() - before, ledger::ledger().peak + kMiB);
  EXPECT_EQ(ledger::ledger().reserved, 0u);

  // A sidecar whose parse passes the budget is refused by its name.
  const std::string side = (dir.path() / "layers.xmp").string();
  base::testing::write_file(side, engine::sidecar_testing::packet(std::string(8 << 20, ' ')));
  auto refused = s.execute("photo.allMetadata", json::Value(json::Object{{"id", json::Value(std::uint64_t{1})}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid parameters for `photo.allMetadata`: " + side + ": too large to read within the memory budget");
}

// layered_tiff_head: the first mebibyte of a 16-bit TIFF of `bytes`, most
// of them its layers' block (37724, as a layered document from an image
// editor holds them), with a small picture of its own; layered_tiff: the
// whole file.
std::vector<std::uint8_t> layered_tiff_head(std::uint64_t bytes) {
  tiff::writer::IfdBuilder b;
  b.set(256, tiff::Value::longs({64}));
  b.set(257, tiff::Value::longs({64}));
  b.set(258, tiff::Value::shorts({16, 16, 16}));
  b.set(277, tiff::Value::shorts({3}));
  b.set(262, tiff::Value::shorts({2}));
  b.set(259, tiff::Value::shorts({1}));
  b.set(284, tiff::Value::shorts({1}));
  b.set(278, tiff::Value::longs({64}));
  b.set(37724, tiff::Value::undefined({1, 2, 3, 4, 5, 6, 7, 8, 9}));
  b.set_image(tiff::writer::StripData{64, {std::vector<std::uint8_t>(64 * 64 * 6, 100)}});
  auto head = codecs::testing::tiff_file({b}, true);
  // The block's entry rewritten to span the file past its first mebibyte.
  for (std::size_t e = 8; e + 12 <= head.size(); e += 2)
    if (head[e] == 0x5C && head[e + 1] == 0x93 && head[e + 2] == 7 && head[e + 3] == 0) {
      const auto count = static_cast<std::uint32_t>(bytes - kMiB), at = static_cast<std::uint32_t>(kMiB);
      for (std::size_t i = 0; i < 4; ++i) head[e + 4 + i] = static_cast<std::uint8_t>(count >> (8 * i));
      for (std::size_t i = 0; i < 4; ++i) head[e + 8 + i] = static_cast<std::uint8_t>(at >> (8 * i));
      break;
    }
  head.resize(static_cast<std::size_t>(kMiB), 0);
  return head;
}

std::vector<std::uint8_t> layered_tiff(std::uint64_t bytes) {
  auto file = layered_tiff_head(bytes);
  file.resize(static_cast<std::size_t>(bytes), 0);
  return file;
}

// A photo much larger than its pixels (a layered TIFF): every road that
// reads it whole holds it once, inside its reservation: no parse of it
// keeps a copy of the block or of the file beside it; a copy of it as the
// original holds a block of it at a time.
TEST(LoadPeaks, ALayeredTiffIsHeldOnceOnEveryRoad) {
  ASSERT_TRUE(base::heap_meter::counts_malloc());
  base::testing::TempDir dir;
  const std::string path = (dir.path() / "layers.tif").string();
  const std::uint64_t file = 160 * kMiB;
  write_file(path, layered_tiff(file));
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.name);
    base::ledger::reset_peak();
    base::heap_meter::reset_peak();
    const std::uint64_t before = base::heap_meter::now();
    const std::string reason = road.run(path);
    const std::uint64_t held = base::heap_meter::peak() - before;
    EXPECT_LE(held, ledger::ledger().peak + 8 * kMiB) << reason << ": held " << held << " reserved " << ledger::ledger().peak;
    EXPECT_LE(held, file + file / 4) << reason;
    EXPECT_EQ(ledger::ledger().reserved, 0u);
  }

  // Exported as the original it is, in a budget a fraction of its size:
  // copied a block at a time, never held, the copy the file itself.
  const BudgetScope scope(16 * kMiB);
  engine::exports::PreparedExport e;
  e.file_name = "copy.tif";
  e.plan = engine::exports::OriginalCopy{path, "", "copy.tif", 64, 64, false, std::nullopt, std::nullopt};
  base::heap_meter::reset_peak();
  const std::uint64_t before = base::heap_meter::now();
  auto exported = std::move(e).run();
  ASSERT_TRUE(exported) << exported.error();
  const std::string out = (dir.path() / "copy.tif").string();
  ASSERT_TRUE(engine::exports::write_file(out, engine::exports::Content(exported->original)));
  EXPECT_LT(base::heap_meter::peak() - before, 4 * kMiB);
  EXPECT_EQ(std::filesystem::file_size(out), file);
  EXPECT_EQ(base::testing::read_file(out), base::testing::read_file(path));
}

// Every road that reads a photo's bytes, with a photo of 1.45 GiB (a layered
// 16-bit TIFF's size, sparse here) and a sidecar of 60 MB beside it, in a
// budget far below either: the import, a folder's synchronisation and its
// scan, All Metadata, Reload from Disk, Locate Photo, Edit In, an export as
// DNG, a full-size render, a smart preview, an export as the original, Save
// and Read Metadata to and from File. Each reads the photo by its parts or refuses it (and the sidecar)
// by its name unread, told by its size before a byte of it is read or
// hashed (what the process reads is counted): none holds or reads more
// than a few mebibytes, none leaves room reserved, and each of the
// commands the window runs reads on a job's thread. (Duplicate copies the file a block
// at a time, as the export of the original does: its copy of 1.45 GiB is
// left to the layered TIFF's rows, the disk's work.)
TEST(LoadPeaks, EveryRoadReadingAPhotoStaysInsideTheBudgetWithAHugeFileAndSidecar) {
  ASSERT_TRUE(base::heap_meter::counts_malloc());
  base::testing::TempDir dir;
  constexpr std::uint64_t kPhoto = std::uint64_t{1485} << 20;
  const std::string path = (dir.path() / "layers.tif").string();
  write_file(path, layered_tiff_head(kPhoto));
  std::filesystem::resize_file(path, kPhoto);  // sparse: the layers take no disk
  const std::string side = (dir.path() / "layers.xmp").string();
  base::testing::write_file(side, engine::sidecar_testing::packet(
                                      "<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">" +
                                      std::string(60'000'000, 'a') + "</rdf:li></rdf:Alt></dc:description>"));
  const std::uint64_t side_bytes = std::filesystem::file_size(side);

  // A second file of the same size, to import (the first is in the library).
  const std::string fresh = (dir.path() / "fresh.tif").string();
  write_file(fresh, layered_tiff_head(kPhoto));
  std::filesystem::resize_file(fresh, kPhoto);

  engine::Session s;
  s.with_fs();
  // The record the import makes of it: a picture of 64 × 64 in a file of
  // 1.45 GiB.
  catalog::model::Photo record = catalog::testing::photo(1, path);
  record.width = record.height = 64;
  record.file_size = kPhoto;
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{record});
  s.selection.active = catalog::model::PhotoId{1};
  const auto run = [&](std::string_view command, const std::string& params) {
    auto r = s.execute(command, json::parse(params).value());
    return r ? json::to_text(*r) : r.error().message();
  };
  struct Row {
    const char* name;
    std::function<std::string()> road;
    // read_by_parts: it completes (the photo's metadata read by its parts),
    // else it is refused naming `refused`.
    bool read_by_parts;
    std::string refused;
  };
  const std::string too_large = path + ": too large to read within the memory budget";
  const std::string fresh_too_large = fresh + ": too large to read within the memory budget";
  const std::string side_too_large = side + ": too large to read within the memory budget";
  const std::string folder = json::to_text(json::Value(dir.path().string()));
  const std::vector<Row> rows{
      {"import", [&] { return run("library.import", R"({"mode":"add","paths":[)" + json::to_text(json::Value(fresh)) + "]}"); },
       false, fresh_too_large},
      {"folder synchronisation", [&] { return run("folder.synchronize", R"({"path":)" + folder + "}"); }, false,
       R"("imported":0)"},
      {"folder scan", [&] { return run("folder.scanChanges", R"({"path":)" + folder + "}"); }, false, fresh_too_large},
      {"All Metadata", [&] { return run("photo.allMetadata", R"({"id":1})"); }, false, side_too_large},
      {"Reload from Disk", [&] { return run("photo.reload", R"({"ids":[1]})"); }, false,
       R"("failed":[{"error":)" + json::to_text(json::Value(too_large)) + R"(,"id":1}])"},
      {"Locate Photo", [&] { return run("photo.relink", R"({"id":1,"path":)" + json::to_text(json::Value(path)) + "}"); },
       false, too_large},
      // Work that reads the file whole beside the little its picture
      // takes: refused for the file, not for a picture of 64 × 64.
      {"Edit In", [&] { return run("photo.editExternal", R"({"ids":[1],"format":"tiff"})"); }, false, too_large},
      {"export as DNG",
       [&] {
         const auto dng = engine::exports::ExportOptions::from_json(json::parse(R"({"format":"dng"})").value());
         auto prepared = engine::exports::prepare_batch(s, {catalog::model::PhotoId{1}}, dng);
         if (!prepared) return prepared.error();
         auto exported = std::move((*prepared)[0]).run();
         return exported ? std::string() : exported.error();
       },
       false, too_large},
      {"full-size render",
       [&] {
         auto jobs = engine::cmd::previews::jobs_for(s, catalog::model::PhotoId{1}, {true, 2048});
         if (jobs.empty()) return std::string("no render");
         auto r = engine::media::RenderJob::run(std::move(jobs.front()));
         return r.rendered ? std::string() : r.rendered.error();
       },
       false, too_large},
      {"smart preview",
       [&] {
         auto l = engine::smart::load(path);
         return l ? std::string() : std::string(l.error());
       },
       false, too_large},
      {"export as the original",
       [&] {
         engine::exports::PreparedExport e;
         e.file_name = "copy.tif";
         e.plan = engine::exports::OriginalCopy{path, "", "copy.tif", 64, 64, false, std::nullopt, std::nullopt};
         auto exported = std::move(e).run();
         return exported ? std::string() : exported.error();
       },
       true, ""},
      {"Save Metadata to File", [&] { return run("photo.saveMetadataToFile", R"({"ids":[1]})"); }, false, side_too_large},
      {"Read Metadata from File", [&] { return run("photo.readMetadataFromFile", R"({"ids":[1]})"); }, false,
       side_too_large},
  };
  const BudgetScope scope(64 * kMiB);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::ledger::reset_peak();
    base::heap_meter::reset_peak();
    const std::uint64_t before = base::heap_meter::now();
    const std::uint64_t read_before = bytes_read();
    const std::string answer = row.road();
    const std::uint64_t read = bytes_read() - read_before;
    const std::uint64_t held = base::heap_meter::peak() - before;
    EXPECT_LT(held, 8 * kMiB) << answer;
    // A refusal is decided before the photo is read or hashed whole (an
    // export of the original copies it, a block at a time).
    if (!row.read_by_parts) {
      EXPECT_LT(read, 8 * kMiB) << answer;
    }
    EXPECT_LE(ledger::ledger().peak, 64 * kMiB);
    EXPECT_EQ(ledger::ledger().reserved, 0u);
    if (row.read_by_parts) {
      EXPECT_EQ(answer, "");
    } else {
      EXPECT_NE(answer.find(row.refused), std::string::npos) << answer;
    }
  }
  EXPECT_EQ(std::filesystem::file_size(side), side_bytes) << "the sidecar was written over";
  for (std::string_view command : {"photo.allMetadata", "photo.reload", "photo.relink", "photo.duplicate",
                                   "photo.saveMetadataToFile", "photo.readMetadataFromFile"})
    EXPECT_NE(engine::cmd::reads::planner(command), nullptr) << command << " would read on the window's thread";
}
