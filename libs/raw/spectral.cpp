#include "raw/spectral.hpp"

#include <algorithm>
#include <cmath>

#include "raw/color.hpp"
#include "raw/internal/text.hpp"

namespace raw::spectral {

namespace {

constexpr Mat3 mat(double a, double b, double c, double d, double e, double f, double g, double h, double i) {
  return Mat3{{{{a, b, c}, {d, e, f}, {g, h, i}}}};
}

// The built-in rows, in table order.
const Camera kCameras[] = {
    {"Canon", "EOS 5D Mark III",
     mat(0.798227, -0.156522, -0.024001, -0.479014, 1.37953, 0.412187, -0.067815, 0.178094, 0.795854),
     mat(0.536462, -0.020759, -0.074508, -0.493492, 1.22724, 0.222071, -0.136505, 0.242956, 0.547031),
     mat(0.829015, -0.007278, 0.142558, 0.266702, 0.857593, -0.124295, 0.048011, -0.488746, 1.26584),
     mat(0.818929, 0.023372, 0.121994, 0.319742, 0.879191, -0.198933, 0.040465, -0.281513, 1.06615)},
    {"Sony", "ILCE-7M3",
     mat(0.759047, -0.22787, 0.042531, -0.502563, 1.37732, 0.491076, -0.066877, 0.150947, 0.900094),
     mat(0.482867, -0.070899, -0.024574, -0.489531, 1.16667, 0.274244, -0.123988, 0.201218, 0.610148),
     mat(0.787201, 0.113043, 0.064052, 0.265374, 0.902211, -0.167585, 0.052744, -0.364541, 1.1369),
     mat(0.840001, 0.174345, -0.05005, 0.340881, 0.981246, -0.322127, 0.039232, -0.209817, 0.995689)},
};

struct Alias {
  const char* make;
  const char* alias;
  const char* model;  // the table model of the same make
};

const Alias kAliases[] = {
    {"Canon", "EOS 400D", "Digital Rebel XTi"},
    {"Canon", "Kiss Digital X", "Digital Rebel XTi"},
    {"Canon", "EOS Rebel SL1", "EOS 100D"},
    {"Canon", "Kiss X7", "EOS 100D"},
    {"Canon", "EOS Rebel SL2", "EOS 200D"},
    {"Canon", "Kiss X9", "EOS 200D"},
    {"Canon", "EOS 250D", "EOS 200D II"},
    {"Canon", "EOS Rebel SL3", "EOS 200D II"},
    {"Canon", "Kiss X10", "EOS 200D II"},
    {"Canon", "EOS Rebel T3i", "EOS 600D"},
    {"Canon", "Kiss X5", "EOS 600D"},
    {"Canon", "EOS R5 Mark II", "EOS R5m2"},
    {"Canon", "EOS 5DS R", "EOS 5DS"},
    {"Canon", "EOS 6D Mark II", "EOS RP"},
    {"Canon", "EOS R5 C", "EOS R5"},
    {"Canon", "EOS R50", "EOS R10"},
    {"Canon", "EOS R8", "EOS R6m2"},
    {"Nikon", "D800", "D800E"},
    {"Nikon", "Z 6_2", "Z f"},
    {"Sony", "ILCE-7RM5", "ILCE-7RM4"},
    {"Sony", "ILCE-7RM4A", "ILCE-7RM4"},
    {"Sony", "ILCE-7RM3A", "ILCE-7RM3"},
    {"Fujifilm", "GFX100S", "GFX 100"},
};

std::string first_word_upper(std::string_view text) {
  const auto w = internal::words(text);
  return w.empty() ? std::string() : internal::upper(w[0]);
}

bool matches(std::optional<std::string_view> query_make, std::string_view query_model, std::string_view cand_make,
             std::string_view cand_model) {
  const std::string word = first_word_upper(cand_make);
  if (query_make) {
    const std::string q = first_word_upper(*query_make);
    if (!q.empty() && q != word) return false;
  }
  const std::string k1 = key(word, query_model);
  return !k1.empty() && k1 == key(word, cand_model);
}

}  // namespace

bool Camera::fill(ColorData& c) const {
  if (c.color_matrix1 || c.color_matrix2) return false;
  c.calibration_illuminant1 = 17;
  c.calibration_illuminant2 = 21;
  c.color_matrix1 = color_matrix1;
  c.color_matrix2 = color_matrix2;
  c.forward_matrix1 = forward_matrix1;
  c.forward_matrix2 = forward_matrix2;
  return true;
}

std::span<const Camera> table() { return kCameras; }

std::string key(std::string_view make_word, std::string_view model) {
  std::vector<std::string> w;
  for (std::string_view piece : internal::words(model)) w.push_back(internal::upper(piece));
  std::size_t begin = 0;
  if (begin < w.size() && w[begin] == make_word) ++begin;
  if (begin < w.size() && w[begin] == "EOS") ++begin;
  std::size_t end = w.size();
  if (end - begin > 1 && w[end - 1] == "DIGITAL") --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (!out.empty()) out.push_back(' ');
    out += w[i];
  }
  return out;
}

const Camera* find(std::optional<std::string_view> make, std::string_view model) {
  for (const Alias& a : kAliases) {
    if (!matches(make, model, a.make, a.alias)) continue;
    const std::string word = first_word_upper(a.make);
    for (const Camera& c : kCameras)
      if (first_word_upper(c.make) == word && std::string_view(c.model) == a.model) return &c;
    return nullptr;
  }
  for (const Camera& c : kCameras)
    if (matches(make, model, c.make, c.model)) return &c;
  return nullptr;
}

const Camera* find_camera(std::string_view camera) {
  const auto w = internal::words(camera);
  if (w.empty()) return nullptr;
  if (w.size() == 1) return find(std::nullopt, camera);
  auto join = [&](std::size_t from, std::size_t to) {
    std::string s;
    for (std::size_t i = from; i < to; ++i) {
      if (!s.empty()) s.push_back(' ');
      s += w[i];
    }
    return s;
  };
  for (std::size_t k = 1; k < w.size(); ++k) {
    const std::string make = join(0, k);
    const std::string model = join(k, w.size());
    if (const Camera* c = find(make, model)) return c;
  }
  return find(std::nullopt, camera);
}

std::optional<::color::Xy> as_shot_white_through(const Camera& camera, const ColorData& color,
                                                 const std::optional<std::array<float, 3>>& m) {
  const bool usable = m && std::all_of(m->begin(), m->end(), [](float v) { return std::isfinite(v) && v > 0.0f; });
  if (!color.as_shot_neutral && !color.as_shot_white_xy && !usable) return std::nullopt;
  ColorData copy = color;
  if (!color::has_matrix(copy)) camera.fill(copy);
  if (copy.as_shot_white_xy) return ::color::Xy{(*copy.as_shot_white_xy)[0], (*copy.as_shot_white_xy)[1]};
  if (copy.as_shot_neutral) return color::neutral_to_xy(copy, *copy.as_shot_neutral);
  return color::neutral_to_xy(copy, {1.0 / (*m)[0], 1.0 / (*m)[1], 1.0 / (*m)[2]});
}

}  // namespace raw::spectral
