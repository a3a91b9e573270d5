/*
 * Turns an engine error into the text a user reads. The error is a variant of the kinds in errors,
 * and message visits it with one lambda per kind, some adding the command id or a path and others
 * passing on a text they carry.
 */
#include "engine/session/error.hpp"

namespace engine {

namespace {

// Merges the call operators of several lambdas into one object, so std::visit can pick the one
// matching the type held.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// There is no catch-all lambda, so a new kind in the variant fails to compile until it has a text
// here.
std::string EngineError::message() const {
  return std::visit(
      Overload{
          [](const errors::UnknownCommand& e) { return "unknown command `" + e.id + "`"; },
          [](const errors::NotAvailable& e) {
            return "command `" + e.id + "` is not available right now: " + e.reason;
          },
          [](const errors::InvalidParams& e) { return "invalid parameters for `" + e.id + "`: " + e.message; },
          [](const errors::Catalog& e) { return e.error.message(); },
          [](const errors::NotSaved& e) {
            return "saved in memory but not written to disk: " + e.text + "; Kessimbra Veloro will retry";
          },
          [](const errors::Message& e) { return e.text; },
          [](const errors::ForeignCatalog& e) {
            std::string s = e.path +
                            " is a Lightroom Classic catalog, not a Kessimbra Veloro library; import it into a "
                            "Kessimbra Veloro library with File \u25B8 Import Lightroom Catalog\u2026";
            // The detail is optional and goes in brackets at the end.
            if (e.detail) s += " (" + *e.detail + ")";
            return s;
          },
          [](const errors::Other& e) { return e.text; },
          [](const errors::WithKind& e) { return e.text; },
          [](const errors::Failed& e) { return e.text; },
      },
      v_);
}

}  // namespace engine
