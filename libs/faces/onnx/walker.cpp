/*
 * Decodes protocol-buffer fields one at a time from a Source that can seek, either a view of
 * memory or a C stream with its own buffer. Walker::next reads a key, checks it and returns the
 * value, but for a length-delimited field it returns only the payload's range and leaves the
 * position at the payload's start. The caller then reads the payload, walks into it with its end
 * as the new bound, or seeks past it before asking for the next sibling. Failures travel back as
 * ProbeError values.
 */
#include "faces/onnx/walker.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/utf8.hpp"

namespace faces::onnx {

std::string ProbeError::display() const {
  return (kind == Kind::Io ? "could not read the model: " : "not an ONNX model: ") + message;
}

namespace {

const char* kEnds = "file ends inside a field";
const char* kPast = "field runs past its message";

// Only a view is kept, so the bytes must outlive the walker that reads them.
class Memory final : public Source {
 public:
  explicit Memory(std::string_view b) : bytes_(b) {}
  std::uint64_t position() const override { return pos_; }
  Result<void> seek(std::uint64_t offset) override {
    pos_ = offset;
    return {};
  }
  Result<std::size_t> read(char* out, std::size_t n) override {
    // seek takes any offset, so the position may lie beyond the end; without this test the
    // subtraction below would wrap to a huge count.
    if (pos_ >= bytes_.size()) return 0;
    const std::size_t k = std::min<std::uint64_t>(n, bytes_.size() - pos_);
    std::memcpy(out, bytes_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view bytes_;
  std::uint64_t pos_ = 0;
};

// file_pos_ is the stream's own offset, which is the end of the buffered bytes: the buffer holds
// the file from file_pos_ - filled_ up to file_pos_, and at_ is the next byte to hand out. With
// 512 bytes read and 10 used, position() is 512 - (512 - 10) = 10. Counting starts at 0, so the
// stream must be handed over at its beginning. The destructor closes it.
class File final : public Source {
 public:
  // Unbuffered by the C library: this buffer is the only one, so a seek
  // over weights reads nothing it skips.
  explicit File(std::FILE* f) : f_(f) { std::setvbuf(f_, nullptr, _IONBF, 0); }
  ~File() override { std::fclose(f_); }
  std::uint64_t position() const override { return file_pos_ - (filled_ - at_); }
  Result<void> seek(std::uint64_t offset) override {
    // A seek inside the buffer keeps it; any other discards it.
    const std::uint64_t begin = file_pos_ - filled_;
    // An offset equal to file_pos_ counts as inside: the buffer is then used up and the next read
    // carries on without a system seek.
    if (offset >= begin && offset <= file_pos_) {
      at_ = static_cast<std::size_t>(offset - begin);
      return {};
    }
    if (offset > static_cast<std::uint64_t>(INT64_MAX) || fseeko(f_, static_cast<off_t>(offset), SEEK_SET) != 0)
      return std::unexpected(ProbeError::io(std::strerror(errno)));
    file_pos_ = offset;
    filled_ = at_ = 0;
    want_ = kFirstRead;
    return {};
  }
  Result<std::size_t> read(char* out, std::size_t n) override {
    std::size_t done = 0;
    while (done < n) {
      if (at_ == filled_) {
        // After a seek the next field is usually short (the header of the
        // next weight): the first read is small, and they grow from there.
        const std::size_t got = std::fread(buf_.data(), 1, want_, f_);
        // Each refill asks for twice as much as the last, from 512 up to the buffer's 8192 bytes;
        // a real seek starts again at 512.
        want_ = std::min(buf_.size(), want_ * 2);
        // Nothing read means either an error or the end of the file. The end is not a failure
        // here: the caller gets a short count and decides.
        if (got == 0) {
          if (std::ferror(f_)) return std::unexpected(ProbeError::io(std::strerror(errno)));
          break;
        }
        file_pos_ += got;
        filled_ = got;
        at_ = 0;
      }
      const std::size_t k = std::min(n - done, filled_ - at_);
      std::memcpy(out + done, buf_.data() + at_, k);
      at_ += k;
      done += k;
    }
    return done;
  }

 private:
  std::FILE* f_;
  static constexpr std::size_t kFirstRead = 512;
  std::array<char, 8192> buf_{};
  std::size_t want_ = kFirstRead;
  std::uint64_t file_pos_ = 0;
  std::size_t filled_ = 0, at_ = 0;
};

}  // namespace

Walker::Walker(std::unique_ptr<Source> source, std::uint64_t limit) : source_(std::move(source)), limit_(limit) {}

std::unique_ptr<Source> Walker::memory(std::string_view bytes) { return std::make_unique<Memory>(bytes); }
std::unique_ptr<Source> Walker::file(std::FILE* f) { return std::make_unique<File>(f); }

// Low groups of seven bits come first: 0x85 0x01 gives 5 + (1 << 7) = 133. The number is not held
// to any message's end, so next() compares the position afterwards.
Result<std::uint64_t> Walker::varint() {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    char c;
    auto got = source_->read(&c, 1);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(ProbeError::invalid(kEnds));
    const auto b = static_cast<std::uint8_t>(c);
    // Nine bytes fill 63 bits, leaving one for the tenth. The test also refuses a tenth byte with
    // its continuation bit set.
    if (i == 9 && b > 1) return std::unexpected(ProbeError::invalid("number overflows 64 bits"));
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return std::unexpected(ProbeError::invalid("number overflows 64 bits"));
}

Result<void> Walker::fixed(char* out, std::size_t n, std::uint64_t end) {
  const std::uint64_t pos = position();
  // Checked first, since a wrapped sum would pass both comparisons below.
  if (pos > UINT64_MAX - n) return std::unexpected(ProbeError::invalid("offset overflow"));
  if (pos + n > end || pos + n > limit_) return std::unexpected(ProbeError::invalid(kPast));
  auto got = source_->read(out, n);
  if (!got) return std::unexpected(got.error());
  if (*got < n) return std::unexpected(ProbeError::invalid(kEnds));
  return {};
}

Result<std::optional<Field>> Walker::next(std::uint64_t end) {
  // Reaching the end is an empty optional, not an error, and does not count as a field.
  if (position() >= end) return std::optional<Field>{};
  if (++fields_ > kMaxFields) {
    // The count covers the walker's whole life, nested messages included. Holding it one above the
    // limit makes every later call fail too and keeps it from wrapping.
    fields_ = kMaxFields + 1;
    return std::unexpected(ProbeError::invalid("too many fields"));
  }
  auto key = varint();
  if (!key) return std::unexpected(key.error());
  // Splits two refusals: a key of 2^35 or more has a number beyond 32 bits, while one from 2^32 up
  // has a number of at least 2^29. After both checks the number fits its 32-bit field.
  if ((*key >> 35) != 0) return std::unexpected(ProbeError::invalid("field number too large"));
  if ((*key >> 3) == 0 || *key >= (std::uint64_t{1} << 32))
    return std::unexpected(ProbeError::invalid("invalid field number"));
  Field f;
  f.number = static_cast<std::uint32_t>(*key >> 3);
  switch (*key & 7) {
    case 0: {
      auto v = varint();
      if (!v) return std::unexpected(v.error());
      if (position() > end) return std::unexpected(ProbeError::invalid(kPast));
      f.value = Varint{*v};
      return f;
    }
    case 1: {
      unsigned char b[8];
      if (auto r = fixed(reinterpret_cast<char*>(b), 8, end); !r) return std::unexpected(r.error());
      std::uint64_t v = 0;
      // The lowest byte comes first in the input, so building from the last byte down gives the
      // same value on any host byte order.
      for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
      f.value = Fixed64{v};
      return f;
    }
    case 5: {
      unsigned char b[4];
      if (auto r = fixed(reinterpret_cast<char*>(b), 4, end); !r) return std::unexpected(r.error());
      std::uint32_t v = 0;
      for (int i = 3; i >= 0; --i) v = (v << 8) | b[i];
      f.value = Fixed32{v};
      return f;
    }
    case 2: {
      auto len = varint();
      if (!len) return std::unexpected(len.error());
      const std::uint64_t pos = position();
      if (pos > UINT64_MAX - *len) return std::unexpected(ProbeError::invalid("offset overflow"));
      if (pos + *len > end || pos + *len > limit_) return std::unexpected(ProbeError::invalid(kPast));
      // The payload is known to lie inside both the message and the input, but none of it has been
      // read.
      f.value = Delimited{pos, pos + *len};
      return f;
    }
    default:
      return std::unexpected(ProbeError::invalid("unsupported field type"));
  }
}

// Allocates the whole range before reading, so start and end should come from a Delimited that
// next() has checked. A reversed range gives an empty string.
Result<std::string> Walker::bytes(std::uint64_t start, std::uint64_t end) {
  const std::uint64_t n = end > start ? end - start : 0;
  std::string s(static_cast<std::size_t>(n), '\0');
  if (auto r = source_->seek(start); !r) return std::unexpected(r.error());
  auto got = source_->read(s.data(), s.size());
  if (!got) return std::unexpected(got.error());
  if (*got < s.size()) return std::unexpected(ProbeError::invalid(kEnds));
  return s;
}

Result<std::string> Walker::string(std::uint64_t start, std::uint64_t end) {
  const std::uint64_t n = end > start ? end - start : 0;
  // The length is tested before anything is allocated; 4096 bytes pass and 4097 do not.
  if (n > kMaxString) return std::unexpected(ProbeError::invalid("a string exceeds 4096 bytes"));
  auto s = bytes(start, start + n);
  if (!s) return s;
  if (!base::valid_utf8(*s)) return std::unexpected(ProbeError::invalid("a string is not UTF-8"));
  return s;
}

}  // namespace faces::onnx
