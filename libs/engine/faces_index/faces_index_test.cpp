// The face index and the searched set: keys, file formats, torn files,
// appends and whole rewrites, and the library switch.
#include "engine/faces_index/faces_index.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>

#include "base/testing.hpp"

namespace engine {
namespace faces_index_test {

using namespace engine::faces_index;
namespace fs = std::filesystem;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// File: the bytes of a ZVFE or ZVFS file as a test writes them.
struct File {
  std::string bytes;
  File& u8(std::uint8_t v) {
    bytes.push_back(static_cast<char>(v));
    return *this;
  }
  File& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  File& text(std::string_view t) {
    bytes += t;
    return *this;
  }
  File& index_header(std::string_view key, std::uint32_t dim, std::uint8_t version = 2) {
    return text("ZVFE").u8(version).le(key.size(), 2).text(key).le(dim, 4);
  }
  File& record(std::uint64_t photo, std::int32_t x, std::vector<float> v) {
    le(photo, 8);
    for (const std::int32_t q : {x, 0, x + 100, 100}) le(static_cast<std::uint32_t>(q), 4);
    for (const std::int32_t q : {x, 0, x + 200, 200}) le(static_cast<std::uint32_t>(q), 4);
    for (const float f : v) le(std::bit_cast<std::uint32_t>(f), 4);
    return *this;
  }
};

geom::Rect rect_of(std::int32_t x) { return dequantise({x, 0, x + 100, 100}); }

TEST(FaceIndex, FaceKeys) {
  struct Case {
    double v;
    std::int32_t q;
  };
  const Case cases[] = {{0.00025, 3},         {-0.00025, -3},
                        {0.00015, 1},         {std::nan(""), 0},
                        {-INFINITY, 0},       {5000, 10'000'000},
                        {-5000, -10'000'000}, {0.12344999, 1234}};
  for (const Case& c : cases) EXPECT_EQ(quantise(c.v), c.q) << c.v;
  Index index;
  index.insert_with_view(PhotoId{1}, geom::Rect{0.1, 0.2, 0.3, 0.4}, {1, 0}, geom::Rect{0.1, 0.2, 0.3, 0.4});
  const auto v = index.view(PhotoId{1}, geom::Rect{0.10000004, 0.2, 0.3, 0.4});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->x0, 1000 / 10000.0);
  EXPECT_EQ(v->y1, 4000 / 10000.0);
  EXPECT_FALSE(index.needs(PhotoId{1}, geom::Rect{0.1, 0.2, 0.3, 0.4}));
  index.failed.insert(FaceKey{2, quantise(geom::Rect{0, 0, 1, 1})});
  EXPECT_FALSE(index.needs(PhotoId{2}, geom::Rect{0, 0, 1, 1}));
  EXPECT_TRUE(index.needs(PhotoId{3}, geom::Rect{0, 0, 1, 1}));
  index.reset("k", 2, std::nullopt);
  EXPECT_TRUE(index.needs(PhotoId{1}, geom::Rect{0.1, 0.2, 0.3, 0.4}));
  EXPECT_TRUE(index.needs(PhotoId{2}, geom::Rect{0, 0, 1, 1}));
}

// The entries' map: found by photo and rectangle through its growth, a key
// given again replaces its entry in place, and entries go in the order
// they were first added.
TEST(FaceIndex, EntriesMap) {
  FaceMap map;
  EXPECT_EQ(map.find(FaceKey{1, {}}), nullptr);
  const auto key = [](std::uint64_t i) { return FaceKey{i / 3 + 1, {static_cast<std::int32_t>(i % 3), 0, 100, 100}}; };
  const auto entry = [](float v) { return Entry{std::make_shared<const std::vector<float>>(1, v), {}}; };
  for (std::uint64_t i = 0; i < 1000; ++i) map.insert_or_assign(key(i), entry(static_cast<float>(i)));
  map.insert_or_assign(key(500), entry(-1.0f));
  ASSERT_EQ(map.size(), 1000u);
  for (std::uint64_t i = 0; i < 1000; ++i) {
    const Entry* e = map.find(key(i));
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ((*e->vector)[0], i == 500 ? -1.0f : static_cast<float>(i));
  }
  EXPECT_FALSE(map.contains(FaceKey{1, {3, 0, 100, 100}}));
  EXPECT_FALSE(map.contains(FaceKey{1000, {0, 0, 100, 100}}));
  std::uint64_t i = 0;
  for (const auto& [k, e] : map) EXPECT_EQ(k, key(i++));
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_FALSE(map.contains(key(0)));
  map.insert_or_assign(key(7), entry(7));
  EXPECT_EQ(map.size(), 1u);
}

// Entries erased among many (keys that share home slots, erased in an
// order that leaves holes in their runs): every other key is still found
// with its own entry, an erased one is not, and a key erased can come back.
TEST(FaceIndex, ErasingEntries) {
  FaceMap map;
  std::map<std::uint64_t, float> kept;
  const auto key = [](std::uint64_t i) { return FaceKey{i % 37 + 1, {static_cast<std::int32_t>(i), 0, 100, 100}}; };
  const auto entry = [](float v) { return Entry{std::make_shared<const std::vector<float>>(1, v), {}}; };
  for (std::uint64_t i = 0; i < 2000; ++i) {
    map.insert_or_assign(key(i), entry(static_cast<float>(i)));
    kept[i] = static_cast<float>(i);
  }
  std::uint32_t seed = 7;
  for (int round = 0; round < 3000; ++round) {
    seed = seed * 1664525u + 1013904223u;
    const std::uint64_t i = (seed >> 8) % 2000;
    EXPECT_EQ(map.erase(key(i)), kept.erase(i) == 1) << i;
    if (round % 5 == 0) {
      map.insert_or_assign(key(i), entry(-static_cast<float>(i)));
      kept[i] = -static_cast<float>(i);
    }
  }
  ASSERT_EQ(map.size(), kept.size());
  for (std::uint64_t i = 0; i < 2000; ++i) {
    const Entry* e = map.find(key(i));
    const auto k = kept.find(i);
    ASSERT_EQ(e != nullptr, k != kept.end()) << i;
    if (e) {
      EXPECT_EQ((*e->vector)[0], k->second) << i;
    }
  }
  std::size_t walked = 0;
  for (const auto& [k, e] : map) walked += map.find(k) == &e ? 1 : 0;
  EXPECT_EQ(walked, kept.size());
}

// A face removed from the index leaves its file at the next save, which
// writes the file whole; the rest of the file and the photo's other faces
// stay, and later saves append again.
TEST(FaceIndex, RemovedFacesLeaveTheFile) {
  base::testing::TempDir dir("face-index");
  const fs::path file = dir / "face-embeddings-m.bin";
  Index index;
  index.reset("m@x", 2, file);
  for (const std::int32_t x : {0, 10, 20}) index.insert_with_view(PhotoId{1}, rect_of(x), {1, 2}, rect_of(x));
  index.insert_with_view(PhotoId{2}, rect_of(0), {3, 4}, rect_of(0));
  ASSERT_TRUE(index.save());
  index.insert_with_view(PhotoId{1}, rect_of(10), {5, 6}, rect_of(10));  // stored twice in the file
  index.insert_with_view(PhotoId{3}, rect_of(0), {7, 8}, rect_of(0));
  ASSERT_TRUE(index.save());
  EXPECT_EQ(fs::file_size(file), 7 + 3 + 4 + 6 * 48u);
  EXPECT_EQ(index.photos(), (std::vector<PhotoId>{PhotoId{1}, PhotoId{2}, PhotoId{3}}));
  EXPECT_TRUE(index.remove(PhotoId{1}, quantise(rect_of(10))));
  EXPECT_FALSE(index.remove(PhotoId{1}, quantise(rect_of(10))));
  EXPECT_TRUE(index.remove(PhotoId{3}, quantise(rect_of(0))));
  EXPECT_EQ(index.faces_of(PhotoId{1}), (std::vector<Quantised>{quantise(rect_of(0)), quantise(rect_of(20))}));
  EXPECT_EQ(index.photos(), (std::vector<PhotoId>{PhotoId{1}, PhotoId{2}}));
  EXPECT_TRUE(index.stale);
  ASSERT_TRUE(index.save());
  EXPECT_FALSE(index.stale);
  EXPECT_EQ(fs::file_size(file), 7 + 3 + 4 + 3 * 48u);
  Index again;
  again.reset("m@x", 2, file);
  EXPECT_EQ(again.entries.size(), 3u);
  EXPECT_FALSE(again.get(PhotoId{1}, rect_of(10)));
  EXPECT_TRUE(again.get(PhotoId{1}, rect_of(20)));
  EXPECT_TRUE(again.on_disk);
  // A face added after a removal, before the save: in the whole file once.
  again.remove(PhotoId{2}, quantise(rect_of(0)));
  again.insert_with_view(PhotoId{4}, rect_of(0), {1, 1}, rect_of(0));
  ASSERT_TRUE(again.save());
  EXPECT_EQ(fs::file_size(file), 7 + 3 + 4 + 3 * 48u);
  again.insert_with_view(PhotoId{5}, rect_of(0), {1, 1}, rect_of(0));
  ASSERT_TRUE(again.save());
  EXPECT_EQ(fs::file_size(file), 7 + 3 + 4 + 4 * 48u);
}

TEST(FaceIndex, LoadingFiles) {
  base::testing::TempDir dir("face-index");
  const std::string key = "m@abc";
  const std::string two = File().record(1, 0, {1, 2}).record(2, 10, {3, 4}).bytes;
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t loaded;
    bool appendable;  // on_disk after loading
  };
  const Case cases[] = {
      {"two records", File().index_header(key, 2).bytes + two, 2, true},
      {"2.5 records", File().index_header(key, 2).bytes + two + std::string(20, 'x'), 2, false},
      {"a NaN record", File().index_header(key, 2).record(1, 0, {1, kNaN}).record(2, 10, {3, 4}).bytes, 1, true},
      {"same key twice", File().index_header(key, 2).record(1, 0, {1, 2}).record(1, 0, {5, 6}).bytes, 1, true},
      {"another key", File().index_header("m@abd", 2).bytes + two, 0, false},
      {"dimension 0", File().index_header(key, 0).bytes + two, 0, false},
      {"another dimension", File().index_header(key, 1).bytes + two, 0, false},
      {"version 1", File().index_header(key, 2, 1).bytes + two, 0, false},
      {"L = 65535, short", File().text("ZVFE").u8(2).le(65535, 2).text(key).le(2, 4).bytes + two, 0, false},
      {"1 GiB + 1", File().index_header(key, 2).bytes + two, 0, false},
  };
  for (const Case& c : cases) {
    const fs::path file = dir / "face-embeddings-m.bin";
    base::testing::write_file(file, c.bytes);
    if (std::string_view(c.what) == "1 GiB + 1") fs::resize_file(file, kMaxIndexBytes + 1);  // sparse
    Index index;
    index.reset(key, 2, file);
    EXPECT_EQ(index.entries.size(), c.loaded) << c.what;
    EXPECT_EQ(index.on_disk, c.appendable) << c.what;
    if (std::string_view(c.what) == "same key twice") {
      EXPECT_EQ((*index.get(PhotoId{1}, rect_of(0))->vector)[0], 5.0f);
    }
    // One new face: appended to a matching file, else the file rewritten
    // whole under the current header.
    index.insert_with_view(PhotoId{9}, rect_of(50), {7, 8}, rect_of(50));
    ASSERT_TRUE(index.save()) << c.what;
    EXPECT_TRUE(index.on_disk);
    EXPECT_FALSE(fs::exists(part_path(file)));
    Index again;
    again.reset(key, 2, file);
    EXPECT_EQ(again.entries.size(), c.loaded + 1) << c.what;
    EXPECT_TRUE(again.on_disk) << c.what;
    const std::uint64_t expected = c.appendable ? c.bytes.size() + 48 : 7 + key.size() + 4 + 48 * (c.loaded + 1);
    EXPECT_EQ(fs::file_size(file), expected) << c.what;
  }
}

TEST(FaceIndex, SavingAndTheLibrarySwitch) {
  base::testing::TempDir dir("face-index");
  const fs::path file = dir / "face-embeddings-m.bin";
  {
    // Nothing unsaved: no file is made; only in memory: nothing written.
    Index index;
    index.reset("m@x", 2, file);
    ASSERT_TRUE(index.save());
    EXPECT_FALSE(fs::exists(file));
    Index memory;
    memory.reset("m@x", 2, std::nullopt);
    memory.insert_with_view(PhotoId{1}, rect_of(0), {1, 2}, rect_of(0));
    ASSERT_TRUE(memory.save());
    EXPECT_TRUE(memory.unsaved.empty());
  }
  {
    // An append to a file that went away fails, keeps what is unsaved and
    // makes the next save a whole rewrite.
    Index index;
    index.reset("m@x", 2, file);
    index.insert_with_view(PhotoId{1}, rect_of(0), {1, 2}, rect_of(0));
    ASSERT_TRUE(index.save());
    fs::remove(file);
    index.insert_with_view(PhotoId{2}, rect_of(0), {1, 2}, rect_of(0));
    EXPECT_FALSE(index.save());
    EXPECT_FALSE(index.on_disk);
    EXPECT_EQ(index.unsaved.size(), 1u);
    ASSERT_TRUE(index.save());
    EXPECT_EQ(fs::file_size(file), 7 + 3 + 4 + 2 * 48u);
  }
  // library_changed writes what is unsaved to the old library's files.
  FacesState state;
  state.index.reset("m@x", 2, file);
  state.scanned.reset(dir / "face-scanned.bin");
  state.index.insert_with_view(PhotoId{3}, rect_of(0), {1, 2}, rect_of(0));
  state.scanned.add(PhotoId{3});
  state.pending = {PhotoId{4}};
  state.library_changed();
  EXPECT_EQ(state.generation, 1u);
  EXPECT_TRUE(state.index.entries.empty());
  EXPECT_FALSE(state.index.path);
  EXPECT_TRUE(state.pending.empty());
  EXPECT_EQ(fs::file_size(file), 7 + 3 + 4 + 3 * 48u);
  EXPECT_EQ(fs::file_size(dir / "face-scanned.bin"), 28u);
}

TEST(FaceIndex, ScannedFiles) {
  base::testing::TempDir dir("face-scanned");
  const fs::path file = dir / "face-scanned.bin";
  std::string other(Scanned::header());
  other[19] = 'x';
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t photos;
    bool appendable;
  };
  const Case cases[] = {
      {"three ids", File().text(Scanned::header()).le(1, 8).le(2, 8).le(3, 8).bytes, 3, true},
      {"three ids and 5 bytes", File().text(Scanned::header()).le(1, 8).le(2, 8).le(3, 8).text("xxxxx").bytes, 3, false},
      {"another detector", File().text(other).le(1, 8).bytes, 0, false},
      {"short", std::string(Scanned::header().substr(0, 19)), 0, false},
  };
  for (const Case& c : cases) {
    base::testing::write_file(file, c.bytes);
    Scanned s;
    s.reset(file);
    EXPECT_EQ(s.photos.size(), c.photos) << c.what;
    EXPECT_EQ(s.on_disk, c.appendable) << c.what;
    EXPECT_TRUE(s.add(PhotoId{10}));
    EXPECT_FALSE(s.add(PhotoId{10}));
    ASSERT_TRUE(s.save());
    EXPECT_EQ(fs::file_size(file), c.appendable ? c.bytes.size() + 8 : 20 + 8 * (c.photos + 1)) << c.what;
    Scanned again;
    again.reset(file);
    EXPECT_EQ(again.photos.size(), c.photos + 1) << c.what;
  }
}

// The removed face boxes: read back as written, appended to while the file
// is whole, written whole again after a torn last box or another header.
TEST(FaceIndex, RemovedBoxesFiles) {
  base::testing::TempDir dir("face-removed");
  const fs::path file = dir / "face-removed.bin";
  const auto box = [](File f, std::uint64_t photo, std::int32_t x0) {
    return f.le(photo, 8).le(static_cast<std::uint32_t>(x0), 4).le(1000, 4).le(3000, 4).le(4000, 4);
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t boxes;
    bool appendable;
  };
  const Case cases[] = {
      {"two boxes", box(box(File().text(Removed::header()), 1, 500), 2, -20).bytes, 2, true},
      {"the same box twice", box(box(File().text(Removed::header()), 1, 500), 1, 500).bytes, 1, true},
      {"a torn box", box(File().text(Removed::header()), 1, 500).text("xxxx").bytes, 1, false},
      {"another header", box(File().text("ZVFR\x02"), 1, 500).bytes, 0, false},
  };
  for (const Case& c : cases) {
    base::testing::write_file(file, c.bytes);
    Removed r;
    r.reset(file);
    std::size_t n = 0;
    for (const auto& [photo, list] : r.boxes) n += list.size();
    EXPECT_EQ(n, c.boxes) << c.what;
    EXPECT_EQ(r.on_disk, c.appendable) << c.what;
    EXPECT_TRUE(r.add(PhotoId{7}, geom::Rect{0.1, 0.2, 0.3, 0.4}));
    EXPECT_FALSE(r.add(PhotoId{7}, geom::Rect{0.1, 0.2, 0.3, 0.4}));
    ASSERT_TRUE(r.save());
    EXPECT_EQ(fs::file_size(file), c.appendable ? c.bytes.size() + 24 : 5 + 24 * (c.boxes + 1)) << c.what;
    Removed again;
    again.reset(file);
    ASSERT_EQ(again.of(PhotoId{7}).size(), 1u) << c.what;
    EXPECT_EQ(again.of(PhotoId{7})[0], (Quantised{1000, 2000, 3000, 4000})) << c.what;
    if (c.boxes > 0) {
      EXPECT_EQ(again.of(PhotoId{1})[0][0], 500) << c.what;
    }
  }
}

// A removed-boxes file that cannot be used (another version's, a damaged
// one, a named pipe, another user's link in a folder others can write,
// which is not read through) is kept aside under a name of its own before
// a file is written whole in its place: what it held is not lost to the
// next removal. A file with nothing in it (empty, or cut within its
// header) is written again.
TEST(FaceIndex, ARemovedBoxesFileThatCannotBeUsedIsKeptAside) {
  base::testing::TempDir dir("face-removed-aside");
  const auto box = [](File f, std::uint64_t photo) {
    return f.le(photo, 8).le(500, 4).le(1000, 4).le(3000, 4).le(4000, 4);
  };
  const std::string theirs = box(File().text(Removed::header()), 9).bytes;
  base::testing::write_file(dir / "theirs.bin", theirs);
  struct Case {
    const char* what;
    std::string bytes;  // the file's, unless a pipe or a link
    bool aside;
  };
  const Case cases[] = {
      {"another version", box(File().text("ZVFR\x02"), 1).bytes, true},
      {"a damaged header", box(File().text("ZVFX\x01"), 1).bytes, true},
      {"empty", "", false},
      {"cut within its header", "ZVF", false},
      {"a named pipe", "", true},
      {"another user's link", "", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path library = dir / std::to_string(n++);
    fs::create_directories(library);
    // A folder others can write (a shared one).
    fs::permissions(library, fs::perms::all);
    const fs::path file = library / "face-removed.bin";
    const std::string what(c.what);
    if (what == "a named pipe") {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else if (what == "another user's link") {
      fs::create_symlink(dir / "theirs.bin", file);
      if (::lchown(file.c_str(), 65534, 65534) != 0) {
        std::cout << "skipped: another user's link needs root\n";
        continue;
      }
    } else {
      base::testing::write_file(file, c.bytes);
    }
    // Kept aside as the second of its name where the first is taken.
    base::testing::write_file(library / "face-removed.bin.damaged-1", "an earlier one");
    Removed r;
    r.reset(file);
    EXPECT_TRUE(r.boxes.empty()) << what;
    EXPECT_TRUE(r.add(PhotoId{7}, geom::Rect{0.1, 0.2, 0.3, 0.4}));
    const auto saved = r.save();
    ASSERT_TRUE(saved) << what << ": " << saved.error().message();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << what;
    EXPECT_EQ(base::testing::read_file(file),
              File().text(Removed::header()).le(7, 8).le(1000, 4).le(2000, 4).le(3000, 4).le(4000, 4).bytes)
        << what;
    const fs::path aside = library / "face-removed.bin.damaged-2";
    EXPECT_EQ(fs::exists(fs::symlink_status(aside)), c.aside) << what;
    if (c.aside && !c.bytes.empty()) {
      EXPECT_EQ(base::testing::read_file(aside), c.bytes) << what;
    }
    if (what == "a named pipe") {
      EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside)));
    }
    if (what == "another user's link") {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(aside)));
    }
    EXPECT_EQ(base::testing::read_file(library / "face-removed.bin.damaged-1"), "an earlier one") << what;
    // Appended to from now on.
    EXPECT_TRUE(r.add(PhotoId{8}, geom::Rect{0.1, 0.2, 0.3, 0.4}));
    ASSERT_TRUE(r.save());
    EXPECT_EQ(fs::file_size(file), 5u + 2 * 24) << what;
  }
  EXPECT_EQ(base::testing::read_file(dir / "theirs.bin"), theirs);
}

// The removed-boxes file deleted, emptied or cut by another program while
// the library is open: the next removal writes every box again, rather than
// adding one where the file's header is gone (or failing to).
TEST(FaceIndex, ARemovedBoxesFileCutWhileInUseIsWrittenWholeAgain) {
  base::testing::TempDir dir("face-removed-cut");
  const fs::path file = dir / "face-removed.bin";
  // Bytes left, or none for a deleted file.
  for (const int left : {0, 3, -1}) {
    fs::remove(file);
    Removed r;
    r.reset(file);
    EXPECT_TRUE(r.add(PhotoId{1}, geom::Rect{0.1, 0.2, 0.3, 0.4}));
    ASSERT_TRUE(r.save());
    if (left < 0) fs::remove(file);
    else fs::resize_file(file, static_cast<std::uintmax_t>(left));
    EXPECT_TRUE(r.add(PhotoId{2}, geom::Rect{0.1, 0.2, 0.3, 0.4}));
    ASSERT_TRUE(r.save());
    Removed again;
    again.reset(file);
    EXPECT_EQ(again.of(PhotoId{1}).size(), 1u) << left;
    EXPECT_EQ(again.of(PhotoId{2}).size(), 1u) << left;
    EXPECT_TRUE(again.on_disk) << left;
  }
}

}  // namespace faces_index_test
}  // namespace engine
