/*
 * Builds real archives in a scratch folder and checks what extract makes of them, then checks the
 * CRC and SHA-256 functions against known values. Scratch writes the input files and runs `zip` or
 * a generated Python script; some of the results are then patched into archives with one field
 * wrong. outcome turns an extraction into one string, a byte count in parentheses or the error
 * text, so a single table can hold successes and failures alike. The archives are made before the
 * table runs, and each case starts by removing the output of the one before.
 */
#include "denoise_core/archive.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "denoise_core/hash.hpp"

namespace archive_test {

namespace fs = std::filesystem;
using denoise_core::archive::extract;

// Scratch: a folder of its own, with archives made by `zip` and Python.
class Scratch {
 public:
  // The process id keeps test processes that run at the same time in separate folders.
  Scratch() : dir_(fs::temp_directory_path() / ("ov-archive-" + std::to_string(::getpid()))) {
    // A folder left by an earlier process with the same id would otherwise mix its files with
    // these.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "m" / "models");
    write("m/models/model.onnx", payload());
    // These 14 bytes differ in length from payload(), so the size alone tells which of two entries
    // called model.onnx came out.
    write("m/model.onnx", "top-level file");
    // The name ends in `model.onnx` with no slash before it, which puts a near miss in folder.zip
    // next to the real match.
    write("m/xmodel.onnx", "other");
  }
  ~Scratch() { fs::remove_all(dir_); }
  static std::string payload() {
    std::string s;
    // The whole text comes to 80374 bytes, well under outcome's default limit of 1048576.
    for (int k = 0; k < 5000; ++k) s += "weights " + std::to_string(k * k) + "\n";
    return s;
  }
  void write(const std::string& name, const std::string& bytes) const {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before a command or extract opens it.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  std::string read(const std::string& name) const {
    // A file that cannot be opened reads as an empty string, with no error raised.
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // run: a command in the scratch folder; true when it succeeded.
  bool run(const std::string& command) const {
    // The cd takes place in the shell that system starts, so the test's own working directory does
    // not change.
    return std::system(("cd '" + dir_.string() + "' && " + command + " >/dev/null 2>&1").c_str()) == 0;
  }
  // python: an archive `name` made by zipfile from a list of (name, bytes
  // expression, method) and a comment.
  bool python(const std::string& name, const std::string& members, const std::string& comment = "b''") const {
    // `members` and `comment` are pasted in as Python source. An empty `members` gives `in []`, so
    // the loop adds nothing and the archive has no entries.
    const std::string script = "import zipfile\nwith zipfile.ZipFile('" + name +
                               "', 'w') as z:\n  z.comment = " + comment + "\n  for n, b, m in [" + members +
                               "]:\n    z.writestr(zipfile.ZipInfo(n), b, compress_type=m)\n";
    write("make.py", script);
    return run("python3 make.py");
  }
  fs::path path(const std::string& name) const { return dir_ / name; }

 private:
  fs::path dir_;
};

// The leading `(` marks success: the table test uses it to decide whether an output file must
// exist.
std::string outcome(const Scratch& s, const std::string& zip, const std::string& member = "model.onnx",
                    std::uint64_t limit = 1 << 20, const std::string& dest = "out.onnx") {
  auto r = extract(s.path(zip), member, s.path(dest), limit);
  return r ? "(" + std::to_string(*r) + " bytes)" : r.error().text();
}

// patch: bytes of a file overwritten at an offset from its end.
void patch(const Scratch& s, const std::string& name, std::size_t from_end, const std::string& bytes) {
  std::string d = s.read(name);
  // As many bytes go out as come in, so the file keeps its size and its other offsets. `from_end`
  // must lie between the length of `bytes` and the file's size; beyond the size, replace throws.
  d.replace(d.size() - from_end, bytes.size(), bytes);
  s.write(name, d);
}

TEST(DenoiseArchive, ModelsComeOutOfZipArchives) {
  Scratch s;
  // bz2 is tried here as well because bzip2.zip needs it and a Python build can lack it.
  if (!s.run("zip -v") || !s.run("python3 -c 'import zipfile, bz2'")) GTEST_SKIP() << "zip 3.0 or python3 missing";
  const std::string n = std::to_string(Scratch::payload().size());
  ASSERT_TRUE(s.run("cd m && zip -q -r ../folder.zip models xmodel.onnx"));
  ASSERT_TRUE(s.run("cd m && zip -q -0 ../stored.zip models/model.onnx"));
  ASSERT_TRUE(s.run("cd m && zip -q -P secret ../locked.zip model.onnx"));
  // The top-level file is named first, so it becomes the first entry and the expected size is 14
  // bytes.
  ASSERT_TRUE(s.run("cd m && zip -q ../both.zip model.onnx models/model.onnx"));
  ASSERT_TRUE(s.python("bzip2.zip", "('model.onnx', b'x' * 100, zipfile.ZIP_BZIP2)"));
  ASSERT_TRUE(s.python("upper.zip", "('MODEL.ONNX', b'x', zipfile.ZIP_STORED)"));
  ASSERT_TRUE(s.python("empty.zip", ""));
  // 65535 is the longest comment a 16-bit length can state. With the 22-byte end record before it,
  // the record starts 65557 bytes from the end.
  ASSERT_TRUE(s.python("comment.zip", "('model.onnx', b'abc', zipfile.ZIP_DEFLATED)", "b'c' * 65535"));
  ASSERT_TRUE(s.python("deflated.zip", "('m/model.onnx', b'abc' * 1000, zipfile.ZIP_DEFLATED)"));
  // One byte short of the smallest end record.
  s.write("short.zip", std::string(21, 'P'));
  s.write("nothing.zip", "");
  // Longer than 65557 bytes, so there is a full range to search and no end record in it.
  s.write("plain.zip", std::string(70000, 'x'));
  // A comment pushing the end record past 65557 bytes from the end.
  s.write("far.zip", s.read("comment.zip") + std::string(10, 'c'));
  s.write("zip64.zip", s.read("stored.zip"));
  // The archive has no comment, so its end record is the last 22 bytes. Offset 10 in the record is
  // the total entry count, where 0xFFFF stands for a zip64 archive.
  patch(s, "zip64.zip", 22 - 10, "\xFF\xFF");
  s.write("offset.zip", s.read("stored.zip"));
  // Offset 16 in the end record is where the list of files starts, here 0x7F000000 in
  // little-endian order. The explicit length of 4 is needed because a plain literal would end at
  // its first zero byte.
  patch(s, "offset.zip", 22 - 16, std::string("\x00\x00\x00\x7F", 4));
  // A wrong CRC in the list of files: damaged.
  s.write("crc.zip", s.read("deflated.zip"));
  {
    std::string d = s.read("crc.zip");
    const auto dir = d.find("PK\x01\x02");
    // The CRC sits 16 bytes into an entry of the list of files. Flipping one bit leaves the
    // compressed data intact, so only the checksum comparison can fail.
    d[dir + 16] = static_cast<char>(d[dir + 16] ^ 1);
    s.write("crc.zip", d);
  }

  const std::string bad = "not a usable archive: ";
  struct Case {
    const char* name;
    std::string zip, member;
    std::uint64_t limit;
    std::string want;
  };
  const std::vector<Case> cases{
      {"in a folder (zip -r)", "folder.zip", "model.onnx", 1 << 20, "(" + n + " bytes)"},
      {"stored", "stored.zip", "model.onnx", 1 << 20, "(" + n + " bytes)"},
      {"first match wins", "both.zip", "model.onnx", 1 << 20, "(14 bytes)"},
      {"deflated by zipfile", "deflated.zip", "model.onnx", 1 << 20, "(3000 bytes)"},
      {"a comment of 65535 bytes", "comment.zip", "model.onnx", 1 << 20, "(3 bytes)"},
      {"exactly at the limit", "deflated.zip", "model.onnx", 3000, "(3000 bytes)"},
      {"one byte over the limit", "deflated.zip", "model.onnx", 2999, bad + "the file in the archive is larger than allowed"},
      {"empty file", "nothing.zip", "model.onnx", 1 << 20, bad + "this is not a zip file"},
      {"21 bytes", "short.zip", "model.onnx", 1 << 20, bad + "this is not a zip file"},
      {"no end record", "plain.zip", "model.onnx", 1 << 20, bad + "this is not a zip file"},
      {"end record too far back", "far.zip", "model.onnx", 1 << 20, bad + "this is not a zip file"},
      {"zip64 count", "zip64.zip", "model.onnx", 1 << 20, bad + "zip64 archives are not supported"},
      {"directory past the end", "offset.zip", "model.onnx", 1 << 20, bad + "the list of files is not where it says"},
      {"bzip2", "bzip2.zip", "model.onnx", 1 << 20, bad + "compression method 12 is not supported"},
      {"encrypted", "locked.zip", "model.onnx", 1 << 20, bad + "encrypted files are not supported"},
      {"damaged", "crc.zip", "model.onnx", 1 << 20, bad + "the file in the archive is damaged"},
      {"no entries", "empty.zip", "model.onnx", 1 << 20, "the archive has no file called `model.onnx`"},
      {"letter case", "upper.zip", "model.onnx", 1 << 20, "the archive has no file called `model.onnx`"},
      {"name ending without a slash", "folder.zip", "odel.onnx", 1 << 20, "the archive has no file called `odel.onnx`"},
      {"missing archive", "absent.zip", "model.onnx", 1 << 20, "the archive could not be read: No such file or directory"},
  };
  for (const Case& c : cases) {
    // Without this, an output from an earlier case would satisfy the existence check below.
    fs::remove(s.path("out.onnx"));
    EXPECT_EQ(outcome(s, c.zip, c.member, c.limit), c.want) << c.name;
    // Nothing but the finished file is left behind.
    EXPECT_FALSE(fs::exists(s.path("out.part"))) << c.name;
    EXPECT_EQ(fs::exists(s.path("out.onnx")), c.want.starts_with("(")) << c.name;
  }
  // The last case fails, so no output exists and read returns an empty string.
  EXPECT_EQ(s.read("out.onnx"), std::string());
  // The table compares sizes only; this extraction is repeated to compare the bytes as well.
  ASSERT_EQ(outcome(s, "folder.zip"), "(" + n + " bytes)");
  EXPECT_EQ(s.read("out.onnx"), Scratch::payload());
  // A destination ending in `.part` is written in place.
  EXPECT_EQ(outcome(s, "deflated.zip", "model.onnx", 1 << 20, "model.onnx.part"), "(3000 bytes)");
  std::string abc;
  for (int k = 0; k < 1000; ++k) abc += "abc";
  EXPECT_EQ(s.read("model.onnx.part"), abc);
}

TEST(DenoiseArchive, ChecksumsAndDigests) {
  EXPECT_EQ(denoise_core::archive::crc32("abc"), 0x352441C2u);
  EXPECT_EQ(denoise_core::archive::crc32(""), 0u);
  const auto path = fs::temp_directory_path() / ("ov-sha-" + std::to_string(::getpid()));
  // The lengths are 0, 3, 56 and 1000000 bytes. At 56 bytes the padding no longer fits the first
  // 64-byte block and spills into a second.
  const std::vector<std::pair<std::string, std::string>> fips{
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [text, digest] : fips) {
    std::ofstream(path, std::ios::binary) << text;
    EXPECT_EQ(denoise_core::hash::sha256_file(path), digest) << text.size();
  }
  fs::remove(path);
  // A file that is gone must give no digest, unlike the empty file above, which has one.
  EXPECT_FALSE(denoise_core::hash::sha256_file(path));
}

}  // namespace archive_test
