// The client of a remote denoise server: a separate program reached over
// plain TCP that runs the same model. Tiles go out as half-precision
// floats in a low-byte and a high-byte plane, raw-deflated, behind one
// JSON header line; the denoised tile comes back the same way. At most four
// requests are under way at once (more are declined, not queued), idle
// connections are reused, and after three failed requests the server is not
// used again for the life of the client. Tiles and the token travel
// unencrypted; the program says so once per server address.
//
//   denoise::remote::Remote remote(url, token, sha256, tile);
//   auto info = remote.hello();              // or a run::Error
//   if (auto answer = remote.try_run(tile)) { ... }  // nothing: declined
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "denoise_core/run.hpp"

namespace denoise::remote {

inline constexpr std::uint16_t DEFAULT_PORT = 7990;
inline constexpr unsigned MAX_IN_FLIGHT = 4;
inline constexpr std::uint64_t MAX_FAILURES = 3;

struct ModelId {
  std::string id;
  std::string version;
  std::string sha256;
};

struct ServerInfo {
  std::string address;
  std::string device;
  ModelId model;
  std::uint64_t tile = 0;
};

class Connection;

class Remote {
 public:
  Remote(std::string_view address, std::string token, std::string_view sha256, std::uint64_t tile);
  ~Remote();
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  std::expected<ServerInfo, denoise_core::run::Error> hello();
  // try_run: nothing when not attempted (three failures, or four requests
  // under way); else the 12·tile² samples of the answer or the error.
  std::optional<std::expected<std::vector<float>, denoise_core::run::Error>> try_run(std::span<const float> samples);
  bool healthy() const { return failed_.load() < MAX_FAILURES; }
  std::uint64_t failures() const { return failed_.load(); }
  std::optional<std::string> last_error() const;
  const std::string& address() const { return address_; }
  unsigned in_flight() const { return in_flight_.load(); }

 private:
  std::expected<std::unique_ptr<Connection>, denoise_core::run::Error> connect();
  // redacted: the text with the access token taken out.
  std::string redacted(std::string_view text) const;
  denoise_core::run::Error err(std::string_view detail) const;
  std::expected<std::vector<float>, denoise_core::run::Error> request(std::unique_ptr<Connection>& c,
                                                                      std::span<const float> samples);

  std::string address_;
  std::string token_;
  std::string sha256_;
  std::uint64_t tile_ = 0;
  std::atomic<unsigned> in_flight_{0};
  std::atomic<std::uint64_t> failed_{0};
  mutable std::mutex error_mutex_;
  std::optional<std::string> last_error_;
  std::mutex idle_mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

// normalise: trimmed, every leading "tcp://" and trailing "/" dropped,
// ":7990" added unless the text ends in a valid port.
std::string normalise(std::string_view address);
// half: the saturating half-precision code of a float (NaN gives 0).
std::uint16_t half(float v);
// from_half: the value of a code; infinities and NaNs read as ±65504.
float from_half(std::uint16_t code);
// pack: the samples as halves in two byte planes, raw-deflated at level 1.
std::string pack(std::span<const float> samples);
// unpack: `n` samples from a raw DEFLATE payload of two byte planes, or the
// reason it does not give them.
std::expected<std::vector<float>, std::string> unpack(std::string_view payload, std::uint64_t n);

}  // namespace denoise::remote
