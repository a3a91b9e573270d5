#include "raw/llvc.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <string>

namespace raw::llvc {

namespace {

constexpr std::uint32_t kMaxDpt = 24;

RawError vld(const char* text) { return RawError::corrupt(std::string("ARW6 VLD: ") + text); }

// refill appends whole bytes below the unread bits until more than 56 are
// there.
void refill(HalfReader& r) {
  while (r.unread <= 56) {
    const std::uint64_t b = r.position < r.data.size() ? r.data[r.position] : 0;
    r.buffer |= b << (56 - r.unread);
    r.unread += 8;
    ++r.position;
  }
}

// take reads n bits (n at most 24) as an unsigned number.
std::expected<std::uint32_t, RawError> take(HalfReader& r, std::uint64_t limit, std::uint32_t n) {
  if (n == 0) return 0u;
  if (r.unread < n) refill(r);
  const std::uint32_t v = static_cast<std::uint32_t>(r.buffer >> (64 - n));
  r.buffer <<= n;
  r.unread -= n;
  if (r.consumed() > limit) return std::unexpected(vld("past the end of its half"));
  return v;
}

std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::expected<bool, RawError> bit(HalfReader& r, std::uint64_t limit) {
  auto v = take(r, limit, 1);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

std::expected<std::uint32_t, RawError> zeros_then_one(HalfReader& r, std::uint64_t limit) {
  for (std::uint32_t z = 0; z <= kMaxDpt; ++z) {
    auto b = bit(r, limit);
    if (!b) return std::unexpected(b.error());
    if (*b) return z;
  }
  return std::unexpected(vld("DPT code exceeds MAX_DPT"));
}

std::expected<std::vector<std::int32_t>, RawError> vld_decode_line(HalfReader& r, std::uint64_t limit,
                                                                   std::size_t n) {
  std::vector<std::int32_t> out;
  if (n == 0) return out;
  enum class State { Normal, Zero, Run } state = State::Normal;
  const std::size_t groups = (n + 3) / 4;
  out.reserve(groups * 4);
  std::uint32_t dpt = 0;
  std::uint64_t m = 0;
  std::array<std::uint32_t, 4> pending{};
  bool have_pending = false;

  auto signs = [&]() -> std::expected<void, RawError> {
    for (std::uint32_t mag : pending) {
      if (mag == 0) {
        out.push_back(0);
        continue;
      }
      auto b = bit(r, limit);
      if (!b) return std::unexpected(b.error());
      out.push_back(*b ? -static_cast<std::int32_t>(mag) : static_cast<std::int32_t>(mag));
    }
    return {};
  };
  auto grow = [&]() -> std::expected<void, RawError> {
    auto z = zeros_then_one(r, limit);
    if (!z) return std::unexpected(z.error());
    dpt += *z + 1;
    return {};
  };

  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint64_t k = groups - g;
    if (m > 0) --m;
    switch (state) {
      case State::Normal: {
        auto b = bit(r, limit);
        if (!b) return std::unexpected(b.error());
        if (!*b) {
          if (dpt == 0) state = State::Zero;
          break;
        }
        auto up = bit(r, limit);
        if (!up) return std::unexpected(up.error());
        if (!*up) {
          if (auto ok = grow(); !ok) return std::unexpected(ok.error());
          break;
        }
        if (dpt < 2) {
          dpt = 0;
          state = State::Zero;
          break;
        }
        std::uint32_t t = dpt - 1;
        for (;;) {
          auto s = bit(r, limit);
          if (!s) return std::unexpected(s.error());
          if (*s) {
            dpt = t;
            break;
          }
          if (--t == 0) {
            dpt = 0;
            state = State::Zero;
            break;
          }
        }
        break;
      }
      case State::Zero: {
        auto b = bit(r, limit);
        if (!b) return std::unexpected(b.error());
        if (*b) {
          dpt = 0;
          if (auto ok = grow(); !ok) return std::unexpected(ok.error());
          state = State::Normal;
          break;
        }
        state = State::Run;
        if (k - 1 >= 0xFFFFFFFFull) return std::unexpected(vld("line too wide"));
        const std::uint32_t len = static_cast<std::uint32_t>(std::bit_width(k));
        std::uint32_t count = 1;
        if (k != 1) {
          for (;;) {
            auto c = bit(r, limit);
            if (!c) return std::unexpected(c.error());
            if (*c) break;
            if (++count == len) break;
          }
        }
        if (count == len) {
          m = k + 1;
        } else {
          auto low = take(r, limit, count);
          if (!low) return std::unexpected(low.error());
          m = (std::uint64_t{1} << count) + *low;
        }
        break;
      }
      case State::Run:
        if (m == 1) {
          dpt = 0;
          if (auto ok = grow(); !ok) return std::unexpected(ok.error());
          state = State::Normal;
        }
        break;
    }
    if (dpt > kMaxDpt) return std::unexpected(vld("DPT exceeds MAX_DPT"));
    if (have_pending)
      if (auto ok = signs(); !ok) return std::unexpected(ok.error());
    for (auto& mag : pending) {
      auto v = take(r, limit, dpt);
      if (!v) return std::unexpected(v.error());
      mag = *v;
    }
    have_pending = true;
    if (r.consumed() > limit) return std::unexpected(vld("past the end of its half"));
  }
  if (auto ok = signs(); !ok) return std::unexpected(ok.error());
  out.resize(n);
  return out;
}

void inverse_1d(std::span<const std::int32_t> low, std::span<const std::int32_t> high, std::uint32_t p,
                std::span<std::int32_t> out) {
  const std::int64_t nl = static_cast<std::int64_t>(low.size()), nh = static_cast<std::int64_t>(high.size());
  std::vector<std::int32_t> e(low.size());
  auto ch = [&](std::int64_t i) { return high[static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, nh - 1))]; };
  auto ce = [&](std::int64_t i) { return e[static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, nl - 1))]; };
  for (std::int64_t i = 0; i < nl; ++i) {
    const std::int64_t lo = low[static_cast<std::size_t>(i)];
    e[static_cast<std::size_t>(i)] =
        nh == 0 ? static_cast<std::int32_t>(lo)
                : saturate(lo - ((std::int64_t{ch(i + p - 1)} + ch(i + p) + 2) >> 2));
  }
  for (std::int64_t j = 0; j < nh; ++j) {
    const std::int64_t hi = high[static_cast<std::size_t>(j)];
    const std::int32_t o = nl == 0 ? static_cast<std::int32_t>(hi)
                                   : saturate(hi + ((std::int64_t{ce(j - p)} + ce(j - p + 1)) >> 1));
    out[static_cast<std::size_t>(2 * j + 1 - p)] = o;
  }
  for (std::int64_t i = 0; i < nl; ++i) out[static_cast<std::size_t>(2 * i + p)] = e[static_cast<std::size_t>(i)];
}

std::expected<Plane, RawError> lines(const Plane& low, const Plane& high, std::uint32_t phase, bool vertical) {
  auto sized = [](const Plane& p) {
    return !(p.width != 0 && p.height > std::numeric_limits<std::size_t>::max() / p.width) &&
           p.width * p.height == p.samples.size();
  };
  if (!sized(low) || !sized(high)) return std::unexpected(RawError::corrupt("ARW6 wavelet: plane size mismatch"));
  const RawError mismatch = RawError::corrupt("ARW6 wavelet: band sizes do not match");
  Plane out;
  std::size_t count, nl, nh;
  if (vertical) {
    if (low.width != high.width) return std::unexpected(mismatch);
    out = Plane::zeros(low.width, low.height + high.height);
    count = low.width, nl = low.height, nh = high.height;
  } else {
    if (low.height != high.height) return std::unexpected(mismatch);
    out = Plane::zeros(low.width + high.width, low.height);
    count = low.height, nl = low.width, nh = high.width;
  }
  if (count == 0) return out;
  const std::size_t n = nl + nh;
  if (phase > 1 || nl != (n + 1 - phase) / 2) return std::unexpected(mismatch);
  std::vector<std::int32_t> lo(nl), hi(nh), line(n);
  for (std::size_t k = 0; k < count; ++k) {
    if (vertical) {
      for (std::size_t i = 0; i < nl; ++i) lo[i] = low.samples[i * low.width + k];
      for (std::size_t i = 0; i < nh; ++i) hi[i] = high.samples[i * high.width + k];
      inverse_1d(lo, hi, phase, line);
      for (std::size_t i = 0; i < n; ++i) out.samples[i * out.width + k] = line[i];
    } else {
      std::copy_n(low.samples.begin() + static_cast<std::ptrdiff_t>(k * nl), nl, lo.begin());
      std::copy_n(high.samples.begin() + static_cast<std::ptrdiff_t>(k * nh), nh, hi.begin());
      inverse_1d(lo, hi, phase, std::span<std::int32_t>(out.samples).subspan(k * n, n));
    }
  }
  return out;
}

std::expected<Plane, RawError> inverse_53_2d(const Plane& ll, const Plane& lh, const Plane& hl, const Plane& hh,
                                             std::uint32_t phase) {
  auto left = lines(ll, lh, phase, true);
  if (!left) return std::unexpected(left.error());
  auto right = lines(hl, hh, phase, true);
  if (!right) return std::unexpected(right.error());
  return lines(*left, *right, 0, false);
}

}  // namespace raw::llvc
