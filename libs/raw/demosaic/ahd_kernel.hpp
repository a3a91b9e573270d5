// AHD's per-tile kernel, included by ahd.cpp once for each lane width:
// the including file defines kWide (the pixels of one vector group) and
// Workspace, in a namespace of the width's own, before the include. No
// include guard: each inclusion is a kernel of its own.
// Lanes: the per-pixel arithmetic below is written once for one pixel
// (float, bool) and for kWide neighbouring pixels at a time (Fw, Iw, with
// the same operations lane by lane), so that its results do not depend on
// how a row is cut into groups.
using Fw = float __attribute__((vector_size(4 * kWide)));
using Iw = std::int32_t __attribute__((vector_size(4 * kWide)));

inline float load(const float* p, float) { return *p; }
inline Fw load(const float* p, Fw) {
  Fw v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline float splat(float v, float) { return v; }
inline Fw splat(float v, Fw) {
  Fw out{};
  for (std::size_t l = 0; l < kWide; ++l) out[l] = v;
  return out;
}
inline float pick(bool m, float a, float b) { return m ? a : b; }
inline Fw pick(Iw m, Fw a, Fw b) { return m ? a : b; }
inline bool either(bool a, bool b) { return a || b; }
inline Iw either(Iw a, Iw b) { return a | b; }
inline bool both(bool a, bool b) { return a && b; }
inline Iw both(Iw a, Iw b) { return a & b; }
inline float magnitude(float v) { return std::fabs(v); }
inline Fw magnitude(Fw v) {
  Iw bits;
  std::memcpy(&bits, &v, sizeof v);
  bits &= 0x7FFFFFFF;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// max_of and min_of ignore a NaN operand, as fmax and fmin do.
template <class V>
V max_of(V a, V b) {
  return pick(either(a < b, a != a), b, a);
}
template <class V>
V min_of(V a, V b) {
  return pick(either(b < a, a != a), b, a);
}

template <class V>
V clamp_between(V v, V a, V b) {
  const V lo = min_of(a, b);
  const V hi = max_of(a, b);
  return pick(v < lo, lo, pick(v > hi, hi, v));
}


// green_dir is the green of a non-green pixel along one direction from its
// samples at distance 1 (a, b) and 2 (a2, b2).
template <class V>
[[gnu::always_inline]] inline V green_dir(V s, V a, V b, V a2, V b2) {
  const V v = (a + b) * splat(0.5f, V{}) + (splat(2.0f, V{}) * s - a2 - b2) * splat(0.25f, V{});
  return clamp_between(v, a, b);
}

// Colour masks of the lanes of a group: which lanes hold colour k.
inline bool colour_is(const std::uint8_t* c, std::uint8_t k, float) { return c[0] == k; }
inline Iw colour_is(const std::uint8_t* c, std::uint8_t k, Fw) {
  using Bw = std::uint8_t __attribute__((vector_size(kWide)));
  Bw bytes;
  std::memcpy(&bytes, c, sizeof bytes);
  return __builtin_convertvector(bytes, Iw) == static_cast<std::int32_t>(k);
}

// rgb_inner computes red and blue of direction d at interior pixel i (all
// eight neighbours inside the padded tile) for one pixel or kWide.
template <class V>
void rgb_inner(const float* S, const float* g, const std::uint8_t* C, std::size_t i, std::size_t pw, float* R,
               float* B) {
  auto D = [&](std::size_t j) { return load(S + j, V{}) - load(g + j, V{}); };
  const V gd = load(g + i, V{});
  const V s = load(S + i, V{});
  const V zero = splat(0.0f, V{});
  // Green sites: the right neighbour's colour from the row, the lower
  // neighbour's from the column (the column's wins where both are the same).
  const V h = gd + (D(i + 1) + D(i - 1)) * splat(0.5f, V{});
  const V v = gd + (D(i + pw) + D(i - pw)) * splat(0.5f, V{});
  const V g_red = pick(colour_is(C + i + pw, 0, V{}), v, pick(colour_is(C + i + 1, 0, V{}), h, zero));
  const V g_blue = pick(colour_is(C + i + pw, 2, V{}), v, pick(colour_is(C + i + 1, 2, V{}), h, zero));
  // Red and blue sites: the other one from the diagonals.
  const V diag = gd + splat(0.25f, V{}) * (D(i - pw - 1) + D(i - pw + 1) + D(i + pw - 1) + D(i + pw + 1));
  const auto green = colour_is(C + i, 1, V{});
  const auto red = colour_is(C + i, 0, V{});
  const V r = pick(green, g_red, pick(red, s, diag));
  const V b = pick(green, g_blue, pick(red, diag, s));
  if constexpr (std::is_same_v<V, float>) {
    R[i] = r;
    B[i] = b;
  } else {
    std::memcpy(R + i, &r, sizeof r);
    std::memcpy(B + i, &b, sizeof b);
  }
}

// hom_inner computes both homogeneity counts at interior pixel i.
template <class V>
void hom_inner(const Workspace& ws, std::size_t i, std::size_t pw, std::int32_t* h0, std::int32_t* h1) {
  const std::size_t nb[4] = {i - 1, i + 1, i - pw, i + pw};  // left, right, up, down
  V dl[2][4], dc[2][4];
  for (int d = 0; d < 2; ++d) {
    const V l = load(ws.L[d].data() + i, V{}), a = load(ws.A[d].data() + i, V{}), b = load(ws.Bb[d].data() + i, V{});
    for (int k = 0; k < 4; ++k) {
      dl[d][k] = magnitude(l - load(ws.L[d].data() + nb[k], V{}));
      const V da = a - load(ws.A[d].data() + nb[k], V{});
      const V db = b - load(ws.Bb[d].data() + nb[k], V{});
      dc[d][k] = da * da + db * db;
    }
  }
  const V eps_l = min_of(max_of(dl[0][0], dl[0][1]), max_of(dl[1][2], dl[1][3]));
  const V eps_c = min_of(max_of(dc[0][0], dc[0][1]), max_of(dc[1][2], dc[1][3]));
  for (int d = 0; d < 2; ++d) {
    std::int32_t* out = d == 0 ? h0 : h1;
    if constexpr (std::is_same_v<V, float>) {
      std::int32_t count = 0;
      for (int k = 0; k < 4; ++k) count += both(dl[d][k] <= eps_l, dc[d][k] <= eps_c) ? 1 : 0;
      out[i] = count;
    } else {
      Iw count{};
      for (int k = 0; k < 4; ++k) count -= both(dl[d][k] <= eps_l, dc[d][k] <= eps_c);
      std::memcpy(out + i, &count, sizeof count);
    }
  }
}

// compute_tile writes the tw x th pixels of the tile at (x0, y0) to
// dst[row * stride + column].
inline void compute_tile(const Mosaic& m, const RowSource* source, std::size_t x0, std::size_t y0, std::size_t tw,
                  std::size_t th, Rgb* dst, std::size_t stride) {
  const std::size_t pw = tw + 2 * kApron;
  const std::size_t ph = th + 2 * kApron;
  const std::size_t n = pw * ph;
  const auto W = static_cast<std::int64_t>(m.width);
  const auto H = static_cast<std::int64_t>(m.height);

  // 1. The padded tile: samples and colours at the reflected positions.
  Workspace& ws = workspace();
  auto& S = ws.S;
  auto& C = ws.C;
  auto& cols = ws.cols;
  auto& phase = ws.phase;
  S.resize(n);
  C.resize(n);
  cols.resize(pw);
  phase.resize(pw);
  for (std::size_t px = 0; px < pw; ++px) {
    cols[px] = static_cast<std::size_t>(reflect(static_cast<std::int64_t>(x0 + px) - static_cast<std::int64_t>(kApron), W));
    phase[px] = cols[px] % m.cfa->width;
  }
  // The columns the tile reads, c0 .. c1 - 1, from the mosaic or the source.
  const std::size_t c0 = *std::min_element(cols.begin(), cols.end());
  const std::size_t c1 = *std::max_element(cols.begin(), cols.end()) + 1;
  auto& segment = ws.segment;
  if (source) segment.resize(c1 - c0);
  const bool straight = c1 - c0 == pw && cols[0] == c0 && cols[pw - 1] == c1 - 1;
  // The colours of the tile's columns, one row per row of the pattern.
  auto& colour_rows = ws.colour_rows;
  colour_rows.resize(m.cfa->height * pw);
  for (std::size_t r = 0; r < m.cfa->height; ++r) {
    const std::uint8_t* pattern = m.cfa->pattern.data() + r * m.cfa->width;
    for (std::size_t px = 0; px < pw; ++px) {
      const std::uint8_t v = pattern[phase[px]];
      colour_rows[r * pw + px] = v > 2 ? 2 : v;
    }
  }
  for (std::size_t py = 0; py < ph; ++py) {
    const auto iy = static_cast<std::size_t>(
        reflect(static_cast<std::int64_t>(y0 + py) - static_cast<std::int64_t>(kApron), H));
    const float* row;
    if (source) {
      source->span(iy, c0, c1, segment.data());
      row = segment.data();
    } else {
      row = m.row(iy) + c0;
    }
    // Away from the side edges the columns run straight: a copy.
    if (straight) std::memcpy(S.data() + py * pw, row, pw * sizeof(float));
    else
      for (std::size_t px = 0; px < pw; ++px) S[py * pw + px] = row[cols[px] - c0];
    std::memcpy(C.data() + py * pw, colour_rows.data() + (iy % m.cfa->height) * pw, pw);
  }
  // Neighbour positions are clamped to the padded tile near its edges.
  auto at = [&](std::int64_t px, std::int64_t py) {
    px = std::clamp<std::int64_t>(px, 0, static_cast<std::int64_t>(pw) - 1);
    py = std::clamp<std::int64_t>(py, 0, static_cast<std::int64_t>(ph) - 1);
    return static_cast<std::size_t>(py) * pw + static_cast<std::size_t>(px);
  };
  // run calls one(i) or wide(i) over columns from..to-1 of row py: groups
  // of kWide first, then the rest one by one.
  auto run = [](std::size_t from, std::size_t to, auto&& wide, auto&& one) {
    std::size_t px = from;
    for (; px + kWide <= to; px += kWide) wide(px);
    for (; px < to; ++px) one(px);
  };

  // 2. Green along rows (h) and along columns (v).
  auto& G = ws.G;
  G[0].resize(n);
  G[1].resize(n);
  auto green_at = [&](std::size_t px, std::size_t py) {
    const std::size_t i = py * pw + px;
    const float s = S[i];
    if (C[i] == 1) {
      G[0][i] = G[1][i] = s;
      return;
    }
    const auto x = static_cast<std::int64_t>(px);
    const auto y = static_cast<std::int64_t>(py);
    G[0][i] = green_dir(s, S[at(x - 1, y)], S[at(x + 1, y)], S[at(x - 2, y)], S[at(x + 2, y)]);
    G[1][i] = green_dir(s, S[at(x, y - 1)], S[at(x, y + 1)], S[at(x, y - 2)], S[at(x, y + 2)]);
  };
  for (std::size_t py = 0; py < ph; ++py) {
    if (py < 2 || py + 2 >= ph || pw < 5) {
      for (std::size_t px = 0; px < pw; ++px) green_at(px, py);
      continue;
    }
    green_at(0, py);
    green_at(1, py);
    auto inner = [&](std::size_t px, auto lanes) {
      using V = decltype(lanes);
      const std::size_t i = py * pw + px;
      const float* s = S.data();
      const V sv = load(s + i, V{});
      const auto green = colour_is(C.data() + i, 1, V{});
      const V h = green_dir(sv, load(s + i - 1, V{}), load(s + i + 1, V{}), load(s + i - 2, V{}), load(s + i + 2, V{}));
      const V v = green_dir(sv, load(s + i - pw, V{}), load(s + i + pw, V{}), load(s + i - 2 * pw, V{}),
                            load(s + i + 2 * pw, V{}));
      const V g0 = pick(green, sv, h), g1 = pick(green, sv, v);
      if constexpr (std::is_same_v<V, float>) {
        G[0][i] = g0;
        G[1][i] = g1;
      } else {
        std::memcpy(G[0].data() + i, &g0, sizeof g0);
        std::memcpy(G[1].data() + i, &g1, sizeof g1);
      }
    };
    run(2, pw - 2, [&](std::size_t px) { inner(px, Fw{}); }, [&](std::size_t px) { inner(px, 0.0f); });
    green_at(pw - 2, py);
    green_at(pw - 1, py);
  }

  // 3. and 4. RGB and Lab per direction.
  for (int d = 0; d < 2; ++d) {
    for (auto* plane : {&ws.R[d], &ws.B[d], &ws.L[d], &ws.A[d], &ws.Bb[d]}) plane->resize(n);
  }
  for (int d = 0; d < 2; ++d) {
    const float* g = G[d].data();
    float* R = ws.R[d].data();
    float* B = ws.B[d].data();
    // The outer ring, whose neighbours are clamped into the tile: left,
    // right, up, down, up-left, up-right, down-left, down-right.
    auto ring = [&](std::size_t px, std::size_t py) {
      const std::size_t i = py * pw + px;
      const auto x = static_cast<std::int64_t>(px);
      const auto y = static_cast<std::int64_t>(py);
      const std::size_t nb[8] = {at(x - 1, y),     at(x + 1, y),     at(x, y - 1),     at(x, y + 1),
                                 at(x - 1, y - 1), at(x + 1, y - 1), at(x - 1, y + 1), at(x + 1, y + 1)};
      auto D = [&](int k) { return S[nb[k]] - g[nb[k]]; };
      Rgb c{};
      const float gd = g[i];
      c[1] = gd;
      if (C[i] == 1) {
        c[C[nb[1]]] = gd + (D(1) + D(0)) * 0.5f;
        c[C[nb[3]]] = gd + (D(3) + D(2)) * 0.5f;
        c[1] = gd;
      } else {
        const std::uint8_t k = C[i];
        c[k] = S[i];
        c[2 - k] = gd + 0.25f * (D(4) + D(5) + D(6) + D(7));
      }
      R[i] = c[0];
      B[i] = c[2];
    };
    for (std::size_t py = 0; py < ph; ++py) {
      if (py == 0 || py + 1 == ph || pw < 3) {
        for (std::size_t px = 0; px < pw; ++px) ring(px, py);
      } else {
        ring(0, py);
        run(
            1, pw - 1, [&](std::size_t px) { rgb_inner<Fw>(S.data(), g, C.data(), py * pw + px, pw, R, B); },
            [&](std::size_t px) { rgb_inner<float>(S.data(), g, C.data(), py * pw + px, pw, R, B); });
        ring(pw - 1, py);
      }
      const std::size_t o = py * pw;
      to_lab(R + o, g + o, B + o, ws.L[d].data() + o, ws.A[d].data() + o, ws.Bb[d].data() + o, pw);
    }
  }

  // 5. Homogeneity maps; the outermost ring stays 0.
  auto& hom = ws.hom;
  for (auto& h : hom) h.assign(n, 0);
  for (std::size_t py = 1; py + 1 < ph; ++py) {
    run(
        1, pw - 1, [&](std::size_t px) { hom_inner<Fw>(ws, py * pw + px, pw, hom[0].data(), hom[1].data()); },
        [&](std::size_t px) { hom_inner<float>(ws, py * pw + px, pw, hom[0].data(), hom[1].data()); });
  }

  // 6. Selection by the 3 x 3 homogeneity sums.
  for (std::size_t ty = 0; ty < th; ++ty) {
    const std::size_t py = ty + kApron;
    Rgb* out = dst + ty * stride;
    auto select = [&](std::size_t tx, auto lanes) {
      using V = decltype(lanes);
      constexpr std::size_t kLanes = std::is_same_v<V, float> ? 1 : kWide;
      using M = std::conditional_t<kLanes == 1, std::int32_t, Iw>;
      const std::size_t i = py * pw + tx + kApron;
      auto sum = [&](const std::vector<std::int32_t>& h) {
        M total{};
        for (const std::size_t r : {i - pw, i, i + pw}) {
          for (const std::size_t c : {r - 1, r, r + 1}) {
            M v;
            std::memcpy(&v, h.data() + c, sizeof v);
            total += v;
          }
        }
        return total;
      };
      const M sh = sum(hom[0]), sv = sum(hom[1]);
      const auto hm = sh > sv, vm = sh < sv;
      const float* planes[2][3] = {{ws.R[0].data(), G[0].data(), ws.B[0].data()},
                                   {ws.R[1].data(), G[1].data(), ws.B[1].data()}};
      V c[3];
      for (std::size_t k = 0; k < 3; ++k) {
        const V a = load(planes[0][k] + i, V{}), b = load(planes[1][k] + i, V{});
        const V mean = (a + b) * splat(0.5f, V{});
        if constexpr (kLanes == 1) {
          c[k] = hm ? a : vm ? b : mean;
        } else {
          c[k] = pick(hm, a, pick(vm, b, mean));
        }
      }
      for (std::size_t l = 0; l < kLanes; ++l) {
        if constexpr (kLanes == 1) {
          out[tx] = Rgb{c[0], c[1], c[2]};
        } else {
          out[tx + l] = Rgb{c[0][l], c[1][l], c[2][l]};
        }
      }
    };
    run(0, tw, [&](std::size_t tx) { select(tx, Fw{}); }, [&](std::size_t tx) { select(tx, 0.0f); });
  }
}
