/*
 * Opens a safetensors file, checks its header against the file's real size and serves tensors from
 * it by name. The file is an 8-byte length, a JSON header of that length and then the data, to
 * which the header's offsets are relative. Weights::open builds the index through parse_index, and
 * Weights::read relies on those checks when it sizes its buffer and seeks. Source adds a dotted
 * prefix and passes requests to a provider; Backend is the provider that compares shapes and then
 * reads. Reads share one file handle and its position, so they take a lock.
 */
#include "segment/weights/weights.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <new>
#include <vector>

#include "json/read.hpp"
#include "json/value.hpp"

namespace segment::weights {

namespace {

std::string system_text(int err) { return std::strerror(err); }

// non_negative_integers: the members of a list that are non-negative integers.
std::vector<std::uint64_t> non_negative_integers(const json::Array& list) {
  std::vector<std::uint64_t> out;
  for (const json::Value& v : list)
    if (const std::uint64_t* u = v.if_u64()) out.push_back(*u);
  return out;
}

// The text for the dtype error: Some("BF16") for a string, None when the member is absent or is
// not a string.
std::string dtype_found(const json::Value& member) {
  const json::Value* dtype = member.find("dtype");
  if (dtype && dtype->is_string()) return "Some(\"" + dtype->as_string() + "\")";
  return "None";
}

}  // namespace

Weights::~Weights() {
  if (file_) std::fclose(file_);
}

std::expected<std::shared_ptr<Weights>, Error> Weights::open(const std::filesystem::path& path) {
  std::string shown = path.string();
  auto fail_sys = [&](int err) { return std::unexpected(Error::message(shown + ": " + system_text(err))); };
  // The constructor is private, so make_shared cannot be used. From here on the pointer owns the
  // handle, and each early return closes the file through the destructor.
  std::shared_ptr<Weights> w(new Weights());
  w->file_ = std::fopen(path.c_str(), "rb");
  if (!w->file_) return fail_sys(errno);
  std::error_code ec;
  // On Linux fopen can open a directory for reading, so the case is caught here and reported with
  // the system's own text for it.
  if (std::filesystem::is_directory(path, ec)) return fail_sys(EISDIR);
  std::uint64_t file_size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(Error::message(shown + ": " + ec.message()));
  unsigned char len_bytes[8];
  if (std::fread(len_bytes, 1, 8, w->file_) != 8)
    return std::unexpected(Error::message(shown + ": failed to fill whole buffer"));
  std::uint64_t n = 0;
  // The length is little-endian, so the loop starts at the highest byte: the bytes 01 01 00 ...
  // give 1 · 256 + 1 = 257 on a host of either byte order.
  for (int i = 7; i >= 0; --i) n = (n << 8) | len_bytes[i];
  // Both limits are tested before memory is taken for the header. The subtraction does not wrap,
  // as 8 bytes have just been read. A 23-byte file that claims a 16-byte header is refused, since
  // only 15 bytes remain.
  if (n > kMaxHeader || n > file_size - 8)
    return std::unexpected(Error::message(fmt::format("{}: not a safetensors file (header of {} bytes)", shown, n)));
  std::string header;
  try {
    header.resize(n);
  } catch (const std::bad_alloc&) {
    return fail_sys(ENOMEM);
  }
  if (n && std::fread(header.data(), 1, n, w->file_) != n)
    return std::unexpected(Error::message(shown + ": failed to fill whole buffer"));
  auto index = parse_index(header, file_size, shown);
  if (!index) return std::unexpected(index.error());
  w->index_ = std::move(*index);
  w->data_start_ = 8 + n;
  return w;
}

std::expected<std::unordered_map<std::string, Entry>, Error> Weights::parse_index(std::string_view header,
                                                                                  std::uint64_t file_size,
                                                                                  const std::string& shown) {
  std::unordered_map<std::string, Entry> index;
  auto parsed = json::parse(header);
  if (!parsed) return std::unexpected(Error::message(shown + ": bad header: " + parsed.error().message()));
  if (!parsed->is_object())
    return std::unexpected(Error::message(shown + ": bad header: invalid type: " +
                                          std::string(json::kind_name(parsed->kind())) + ", expected a map"));
  for (const auto& member : parsed->as_object()) {
    const std::string& name = member.key;
    // Skipped before the dtype check, so its value may be of any JSON kind, and it never appears
    // in the index.
    if (name == "__metadata__") continue;
    const json::Value& v = member.value;
    const json::Value* dtype = v.find("dtype");
    if (!v.is_object() || !dtype || !dtype->is_string() || dtype->as_string() != "F32")
      return std::unexpected(
          Error::message(fmt::format("{}: unsupported dtype {} (the SAM 3 checkpoint is F32)", name, dtype_found(v))));
    Entry e;
    // Without a shape list the shape stays empty, which means a scalar of one element.
    if (const json::Value* shape = v.find("shape"); shape && shape->is_array())
      for (std::uint64_t d : non_negative_integers(shape->as_array())) {
        if (d > std::numeric_limits<std::size_t>::max())
          return std::unexpected(Error::message(name + ": size does not match its shape"));
        e.shape.push_back(static_cast<std::size_t>(d));
      }
    const json::Value* offsets = v.find("data_offsets");
    std::vector<std::uint64_t> off;
    if (offsets && offsets->is_array()) off = non_negative_integers(offsets->as_array());
    // Exactly two numbers must be left after filtering, which makes the two index accesses below
    // valid.
    if (!offsets || !offsets->is_array() || off.size() != 2)
      return std::unexpected(Error::message(name + ": bad data_offsets"));
    e.begin = off[0];
    e.end = off[1];
    // Starts at 4 bytes per float and multiplies by each dimension, testing by division before the
    // product can wrap. For [4294967296, 4294967296, 4] the first step gives 2^34, and the second
    // is caught because 2^34 exceeds the limit divided by 2^32. A zero dimension makes the size 0.
    std::uint64_t bytes = 4;
    bool overflow = false;
    for (std::size_t d : e.shape) {
      if (d != 0 && bytes > std::numeric_limits<std::uint64_t>::max() / d) {
        overflow = true;
        break;
      }
      bytes *= d;
    }
    // The order matters: end is known to be at least begin before the unsigned subtraction.
    // Equality with the shape's size also makes the length a multiple of 4, which read relies on.
    if (overflow || e.end < e.begin || e.end - e.begin != bytes)
      return std::unexpected(Error::message(name + ": size does not match its shape"));
    std::uint64_t start = 8 + header.size();
    // The first test keeps end + start from wrapping, so an end near 2^64 cannot pass as a small
    // sum. An end equal to the file size is accepted.
    if (e.end > std::numeric_limits<std::uint64_t>::max() - start || e.end + start > file_size)
      return std::unexpected(Error::message(
          fmt::format("{}: tensor {} lies outside the file (incomplete or damaged download?)", shown, name)));
    index.emplace(name, std::move(e));
  }
  return index;
}

std::expected<Tensor, Error> Weights::read(const std::string& name) const {
  auto it = index_.find(name);
  // The text carries the model prefix itself, because Error::display adds it to message errors but
  // not to tensor errors.
  if (it == index_.end()) return std::unexpected(Error::tensor("SAM 3 model: missing tensor `" + name + "`"));
  const Entry& e = it->second;
  std::uint64_t bytes = e.end - e.begin;
  std::vector<float> values;
  try {
    values.resize(bytes / 4);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::tensor("SAM 3 model: " + name + ": " + system_text(ENOMEM)));
  }
  {
    // Seek and read must happen as one step: another thread moving the shared position in between
    // would yield the wrong tensor's bytes. The buffer is allocated before the lock is taken.
    std::lock_guard guard(lock_);
    if (fseeko(file_, static_cast<off_t>(data_start_ + e.begin), SEEK_SET) != 0)
      return std::unexpected(Error::tensor("SAM 3 model: " + name + ": " + system_text(errno)));
    if (bytes && std::fread(values.data(), 1, bytes, file_) != bytes) {
      // Clears the end-of-file and error flags on the shared stream, so that one short read does
      // not affect later ones.
      std::clearerr(file_);
      return std::unexpected(Error::tensor("SAM 3 model: " + name + ": failed to fill whole buffer"));
    }
  }
  // The file holds little-endian floats; a big-endian host reverses the four bytes of each value.
  if constexpr (std::endian::native != std::endian::little)
    for (float& f : values) f = std::bit_cast<float>(std::byteswap(std::bit_cast<std::uint32_t>(f)));
  auto t = Tensor::from_vec(std::move(values), e.shape);
  if (!t) return std::unexpected(Error::tensor(t.error()));
  return std::move(*t);
}

std::expected<Tensor, Error> Backend::get(const Shape& expected, const std::string& name) {
  auto it = weights_->index().find(name);
  // A wrong shape is refused from the index alone, before any data is read. An unknown name passes
  // this test and gets its error from read.
  if (it != weights_->index().end() && it->second.shape != expected)
    return std::unexpected(Error::tensor(fmt::format("shape mismatch for {}: expected {}, got {}", name,
                                                     tensor::shape_text(expected),
                                                     tensor::shape_text(it->second.shape))));
  return weights_->read(name);
}

std::expected<Tensor, Error> Backend::get_unchecked(const std::string& name) { return weights_->read(name); }

bool Backend::contains_tensor(const std::string& name) const { return weights_->index().contains(name); }

Source Source::pp(const std::string& segment) const { return Source(provider_, full_name(segment)); }

// An empty prefix adds no leading dot: "v" stays "v", while prefix "a.b" turns it into "a.b.v".
std::string Source::full_name(const std::string& name) const { return prefix_.empty() ? name : prefix_ + "." + name; }

std::expected<Tensor, Error> Source::get(const Shape& expected, const std::string& name) const {
  return provider_->get(expected, full_name(name));
}

std::expected<Tensor, Error> Source::get_unchecked(const std::string& name) const {
  return provider_->get_unchecked(full_name(name));
}

bool Source::contains_tensor(const std::string& name) const { return provider_->contains_tensor(full_name(name)); }

}  // namespace segment::weights
