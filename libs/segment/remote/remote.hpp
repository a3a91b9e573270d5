// segment::remote: the client of a segmentation model server on this
// computer (OMBREVALIS_SAM3_REMOTE, "127.0.0.1:7860" or "[::1]:7860").
//
// One request is two frames (a 4-byte big-endian length, then the bytes):
// a compact JSON header {"width","height","temporary","operation"} and the
// picture's RGB bytes (empty without a picture). The reply is one frame of
// at most 4 MiB: {"Ok": null}, {"Ok": [82,944 logits]} or {"Err": text}.
// A request without a picture is answered on the picture the server got
// last; a temporary picture (a detail pass) serves its request only.
//
// Only loopback addresses are accepted and no host name is looked up; a
// server elsewhere is reached through a tunnel the user sets up.
//
//   auto client = segment::remote::Client::connect(*segment::remote::configured());
//   auto logits = client->request({w, h, false, remote::Clicks{{{0.5f, 0.25f, 1.0f}}}}, rgb);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "segment/sam3.hpp"

namespace segment::remote {

inline constexpr std::size_t kMaxSide = 1008;
inline constexpr std::size_t kMaxPoints = 64;
inline constexpr std::size_t kMaxText = 4096;
inline constexpr std::uint32_t kReplyLimit = 4194304;
inline constexpr std::size_t kLogits = 288 * 288;

struct Prepare {
  friend bool operator==(const Prepare&, const Prepare&) = default;
};
// Clicks: [x, y, label] with x, y fractions of the picture and label 1 for
// an including click, 0 for an excluding one.
struct Clicks {
  std::vector<std::array<float, 3>> points;
  friend bool operator==(const Clicks&, const Clicks&) = default;
};
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
using Operation = std::variant<Prepare, Clicks, Text>;

struct Request {
  std::size_t width = 0;   // 0 when no picture is attached
  std::size_t height = 0;
  bool temporary = false;  // the picture serves this request only
  Operation operation;

  // validate: the checks `Client::request` runs first.
  std::expected<void, std::string> validate() const;
  // header: the compact JSON of the header frame, keys in wire order.
  std::string header() const;
};

using Logits = std::optional<std::vector<float>>;

// configured: OMBREVALIS_SAM3_REMOTE when set, valid UTF-8 and not blank;
// the value as it is, not trimmed.
std::optional<std::string> configured();

// phrases: a prompt split at every ";" and ",", trimmed, empty ones left
// out.
std::vector<std::string> phrases(std::string_view text);

// read_frame: one frame from a stream socket; a length above `limit` is
// refused ("SAM frame exceeds limit") before its body is read.
std::expected<std::string, std::string> read_frame(int fd, std::uint32_t limit);

class Client {
 public:
  // connect: a loopback IP:port, connected within 5 s; reads wait at most
  // 540 s, writes 30 s.
  static std::expected<Client, std::string> connect(std::string_view address);

  Client(Client&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Client& operator=(Client&& o) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // request: one exchange; the logits of a 288 × 288 grid, none when the
  // server found nothing, or the error text. The connection stays open.
  std::expected<Logits, std::string> request(const Request& request, std::span<const std::uint8_t> payload);

 private:
  explicit Client(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// text_logits: a prompt of several phrases on the local model, phrase by
// phrase at the score threshold 0.5, merged by a NaN-aware maximum.
std::expected<Logits, std::string> text_logits(Sam3& model, Encoded& encoding, std::string_view text);
// merge_max: `from` combined into `into` by the maximum over their common
// length; a NaN on either side takes the other side's value.
void merge_max(std::vector<float>& into, const std::vector<float>& from);

}  // namespace segment::remote
