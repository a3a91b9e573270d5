// Luminar adjustment layers to Camera Raw values.
#include <algorithm>
#include <array>
#include <cmath>

#include "engine/foreign/luminar.hpp"

namespace engine::preset_luminar {

namespace {

// Add sums the contributions of all layers, weighted by opacity; Set overwrites, so the last layer
// with a value other than zero wins and opacity plays no part.
enum class Kind { Add, Set };

// Where one parameter goes: the factor scales it to Camera Raw units, and lo and hi travel with
// the value until read_lmp clamps the final sum. The defaults suit a plain slider from -100 to
// 100, so Target{"Dehaze"} needs no more.
struct Target {
  std::string property;
  double factor = 1;
  double lo = -100;
  double hi = 100;
  Kind kind = Kind::Add;
};

// These ids share one parameter table, so a row below applies whichever of them carries it.
constexpr std::array<std::string_view, 9> kDevelopIds{
    "MIPLDevelopCommonEffectID", "MIPLExposureEffect",  "MIPLContrastEffect",
    "MIPLVibranceEffect",        "MIPLHighlightsEffect", "MIPLBlackWhiteEffect",
    "MIPLSaturationEffect",      "MIPLWhiteBalanceEffect", "MIPLClarityEffect"};

constexpr std::array<std::string_view, 8> kColours{"Red", "Orange", "Yellow", "Green",
                                                   "Aqua", "Blue",   "Purple", "Magenta"};

// Finds the Camera Raw property for a parameter of an effect, or none, which the caller notes. The
// value n matters only for Temperature, where its size decides the property.
std::optional<Target> target(std::string_view id, std::string_view p, double n) {
  if (std::find(kDevelopIds.begin(), kDevelopIds.end(), id) != kDevelopIds.end()) {
    struct Row {
      std::string_view param, property;
      double factor, lo, hi;
    };
    // Exposure is the one row that is rescaled: 50 * 0.04 gives 2.
    static constexpr std::array<Row, 11> kRows{{{"Exposure", "Exposure2012", 0.04, -5, 5},
                                                {"Contrast", "Contrast2012", 1, -100, 100},
                                                {"Highlights", "Highlights2012", 1, -100, 100},
                                                {"Shadows", "Shadows2012", 1, -100, 100},
                                                {"Whites", "Whites2012", 1, -100, 100},
                                                {"Blacks", "Blacks2012", 1, -100, 100},
                                                {"Clarity", "Clarity2012", 1, -100, 100},
                                                {"Dehaze", "Dehaze", 1, -100, 100},
                                                {"Vibrance", "Vibrance", 1, -100, 100},
                                                {"Saturation", "Saturation", 1, -100, 100},
                                                {"Tint", "IncrementalTint", 1, -100, 100}}};
    for (const auto& r : kRows) {
      if (r.param == p) return Target{std::string(r.property), r.factor, r.lo, r.hi, Kind::Add};
    }
    if (p == "Temperature") {
      // A large number is an absolute temperature and replaces what was there, a small one is a
      // shift and adds up: 5500 sets Temperature, 20 adds 20 to IncrementalTemperature.
      if (std::abs(n) > 1000) return Target{"Temperature", 1, 2000, 50000, Kind::Set};
      return Target{"IncrementalTemperature", 1, -100, 100, Kind::Add};
    }
    return std::nullopt;
  }
  if (id == "MIPLDehazeEffect" && p == "Amount") return Target{"Dehaze"};
  if ((id == "MIPLStructureEffect" || id == "MIPLAIStructureEffect") && p == "Amount") return Target{"Clarity2012"};
  if (id == "MIPLVignetteEffect" && p == "Amount") return Target{"PostCropVignetteAmount"};
  if (id == "MIPLVignetteEffect" && (p == "Size" || p == "Vignette Size")) {
    return Target{"PostCropVignetteMidpoint", 1, 0, 100, Kind::Set};
  }
  if ((id == "MIPLGrainEffect" || id == "MIPLGrainNewEffect") && p == "Amount") return Target{"GrainAmount", 1, 0, 100};
  // The first letter picks the kind of adjustment and the rest must be a known colour: "hRed"
  // becomes "HueAdjustmentRed". The size test keeps substr(1) within the text.
  if ((id == "MIPLHSLEffect" || id == "MIPLChannelsEffect") && p.size() > 1) {
    const std::string_view colour = p.substr(1);
    if (std::find(kColours.begin(), kColours.end(), colour) == kColours.end()) return std::nullopt;
    const char c = p.front();
    const std::string_view base = c == 'h' ? "HueAdjustment" : c == 'l' ? "LuminanceAdjustment" : c == 's' ? "SaturationAdjustment" : "";
    if (base.empty()) return std::nullopt;
    return Target{std::string(base) + std::string(colour)};
  }
  return std::nullopt;
}

// A parameter is either a plain number or a dictionary with the number under "Value".
std::optional<double> number_of(const Plist& v) {
  if (auto n = v.num()) return n;
  if (const Plist* inner = v.get("Value")) return inner->num();
  return std::nullopt;
}

std::string_view curve_name(std::string_view p) {
  if (p == "RGB") return "ToneCurvePV2012";
  if (p == "Red") return "ToneCurvePV2012Red";
  if (p == "Green") return "ToneCurvePV2012Green";
  if (p == "Blue") return "ToneCurvePV2012Blue";
  return {};
}

bool non_empty_dict(const Plist* p) { return p && p->dict() && !p->dict()->empty(); }

// Tells whether a mask entry counts: false, an empty dictionary and an empty list do not, while a
// value of another type does, even the number 0.
bool holds_something(const Plist& v) {
  if (const bool* b = v.boolean()) return *b;
  if (const auto* d = v.dict()) return !d->empty();
  if (const auto* a = v.array()) return !a->empty();
  return true;
}

}  // namespace

std::string short_name(std::string_view id) {
  if (id.size() >= 4 && id.starts_with("MIPL")) id.remove_prefix(4);
  // At most one ending is removed. "_v1_Effect" must be tried before "Effect", which also matches
  // it and would leave "_v1_" behind.
  for (std::string_view end : {"_v1_Effect", "EffectID", "Effect"}) {
    if (id.ends_with(end)) {
      id.remove_suffix(end.size());
      break;
    }
  }
  return std::string(id);
}

void Acc::layers(const Plist::Array& stack, double scale) {
  // The notes belong to the whole look and are shared with the recursive calls, so a note made in
  // one layer is not repeated by another.
  auto add_note = [&](std::string note) {
    if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(std::move(note));
  };
  for (const Plist& layer : stack) {
    const Plist::Dict* entries = layer.dict();
    if (!entries) continue;
    // Only an explicit false turns a layer off; a missing or non-boolean entry leaves it on. Its
    // sublayers are skipped with it.
    if (const Plist* enabled = layer.get("Enabled"); enabled && enabled->boolean() && !*enabled->boolean()) continue;
    const Plist* opacity = layer.get("Amount");
    // Opacity is limited to 0…1, counts as 1 when missing or not a number, and multiplies with the
    // parent's: 0.5 inside 0.5 gives 0.25.
    const double amount = (opacity && opacity->num() ? std::clamp(*opacity->num(), 0.0, 1.0) : 1.0) * scale;
    if (amount <= 0) continue;
    if (entries->empty()) continue;

    const Plist* blend_entry = layer.get("BlendModeIdentifier");
    const std::string blend = blend_entry && blend_entry->string() ? *blend_entry->string() : "Normal";
    bool masked = false;
    // A mask is recognised by its key: any entry with "mask" in its name, in upper or lower case,
    // that holds something.
    for (const auto& [key, value] : *entries) {
      std::string lower = key;
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (lower.find("mask") != std::string::npos && holds_something(value)) masked = true;
    }
    std::string lower_blend = blend;
    for (char& c : lower_blend) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The settings of a layer are global values here, so a masked or specially blended layer
    // cannot be expressed: its parameters are noted, not added.
    const bool applies = !masked && lower_blend == "normal";
    const Plist* ident = layer.get("Identifier");
    const std::string layer_name = ident && ident->string() ? *ident->string() : "layer";

    bool unconverted = false;
    const Plist* effects = layer.get("Effects");
    if (effects && effects->array()) {
      for (const Plist& effect : *effects->array()) {
        if (!non_empty_dict(&effect)) continue;
        const Plist* params = effect.get("Parameters");
        if (!non_empty_dict(params)) continue;
        const Plist* id_entry = effect.get("Identifier");
        const std::string id = id_entry && id_entry->string() ? *id_entry->string() : "?";
        for (const auto& [param, value] : *params->dict()) {
          if (applies && id == "MIPLCurveEffect") {
            const Plist* data = value.get("OptionalData");
            if (!data) continue;
            std::vector<double> numbers;
            bool all_numbers = data->array() != nullptr;
            if (data->array()) {
              for (const Plist& n : *data->array()) {
                if (!n.num()) all_numbers = false;
                numbers.push_back(n.num().value_or(0));
              }
            }
            // Emptying the list makes the length test below fail, so a list with one entry that is
            // not a number is refused as a whole.
            if (!all_numbers) numbers.clear();
            // One leading number, which is not used, then x and y in pairs: the count must be odd,
            // and 5 is the least that gives two points.
            bool ok = numbers.size() >= 5 && numbers.size() % 2 == 1;
            std::vector<std::pair<double, double>> points;
            for (std::size_t i = 1; ok && i + 1 < numbers.size(); i += 2) {
              const double x = numbers[i], y = numbers[i + 1];
              // Written as negated tests so that NaN is refused as well. The x values must rise
              // strictly, so two points at the same x are refused too.
              if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) ok = false;
              if (!points.empty() && !(x > points.back().first)) ok = false;
              points.emplace_back(x, y);
            }
            const std::string_view curve = curve_name(param);
            // The first usable curve of a channel is kept, as curves are not combined. A later
            // one, a malformed one or one for an unknown channel is only noted.
            if (ok && !curve.empty() && !curves.contains(curve)) {
              // Opacity draws the curve towards the diagonal y = x: the point (0.5, 0.7) at amount
              // 0.5 becomes (0.5, 0.6).
              for (auto& [x, y] : points) y = x + (y - x) * amount;
              curves.emplace(std::string(curve), std::move(points));
            } else {
              add_note("Curve." + param);
            }
            continue;
          }
          const auto n = number_of(value);
          // Zero means no change, so it is passed over without a note.
          if (!n || *n == 0) continue;
          const auto t = target(id, param, *n);
          if (applies && t) {
            auto it = values.find(t->property);
            // The first contribution creates the entry at 0 together with its range; later ones
            // find it and only change the value.
            if (it == values.end()) it = values.emplace(t->property, std::pair{0.0, std::pair{t->lo, t->hi}}).first;
            if (t->kind == Kind::Add) {
              // Exposure 50 in a layer at half opacity adds 50 * 0.04 * 0.5 = 1.
              it->second.first += *n * t->factor * amount;
            } else {
              it->second.first = *n;
            }
          } else {
            add_note(short_name(id) + "." + param);
            unconverted = true;
          }
        }
      }
    }
    // The reason is noted once per layer, after its parameters, and only if some were lost. With
    // both a mask and a blend mode, the mask is named.
    if (!applies && unconverted) add_note(masked ? layer_name + ": mask" : layer_name + ": blend mode " + blend);
    if (const Plist* sub = layer.get("Sublayers"); non_empty_dict(sub)) {
      // The amount passed on already includes this layer's opacity and that of the layers above
      // it.
      if (const Plist* stack2 = sub->get("AdjustmentLayers"); stack2 && stack2->array()) layers(*stack2->array(), amount);
    }
  }
}

}  // namespace engine::preset_luminar
