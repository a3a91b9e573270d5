// EngineError: the error of every engine command, with the texts users and
// control-channel clients see.
//
// Ten variants in a fixed order; the user interface keeps the variant when
// it turns an EngineError into its own command error, so the variants are
// part of the interface even where their texts look alike.
//
//   UnknownCommand  "unknown command `{id}`"
//   NotAvailable    "command `{id}` is not available right now: {reason}"
//   InvalidParams   "invalid parameters for `{id}`: {message}"
//   Catalog         the catalog error's own text
//   NotSaved        "saved in memory but not written to disk: {text}; Kessimbra Veloro will retry"
//   Message         the text
//   ForeignCatalog  "{path} is a Lightroom Classic catalog, not a Kessimbra Veloro library; …"
//   Other           the text
//   WithKind        the text (the kind code goes to the user interface; 1 = a model is missing)
//   Failed          the text (caught panics, "nothing to undo", …)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "catalog/error.hpp"

namespace engine {

namespace errors {
struct UnknownCommand {
  std::string id;
  bool operator==(const UnknownCommand&) const = default;
};
struct NotAvailable {
  std::string id;
  std::string reason;
  bool operator==(const NotAvailable&) const = default;
};
struct InvalidParams {
  std::string id;
  std::string message;
  bool operator==(const InvalidParams&) const = default;
};
struct Catalog {
  catalog::CatalogError error;
  bool operator==(const Catalog&) const = default;
};
struct NotSaved {
  std::string text;
  bool operator==(const NotSaved&) const = default;
};
struct Message {
  std::string text;
  bool operator==(const Message&) const = default;
};
struct ForeignCatalog {
  std::optional<std::string> detail;
  std::string path;
  bool operator==(const ForeignCatalog&) const = default;
};
struct Other {
  std::string text;
  bool operator==(const Other&) const = default;
};
struct WithKind {
  std::uint8_t kind = 0;
  std::string text;
  bool operator==(const WithKind&) const = default;
};
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
}  // namespace errors

class EngineError {
 public:
  using Variant = std::variant<errors::UnknownCommand, errors::NotAvailable, errors::InvalidParams, errors::Catalog,
                               errors::NotSaved, errors::Message, errors::ForeignCatalog, errors::Other,
                               errors::WithKind, errors::Failed>;
  enum class Kind : std::uint8_t {
    UnknownCommand,
    NotAvailable,
    InvalidParams,
    Catalog,
    NotSaved,
    Message,
    ForeignCatalog,
    Other,
    WithKind,
    Failed,
  };

  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, EngineError>)
  EngineError(V&& v) : v_(std::forward<V>(v)) {}
  EngineError(catalog::CatalogError e) : v_(errors::Catalog{std::move(e)}) {}

  static EngineError unknown_command(std::string id) { return errors::UnknownCommand{std::move(id)}; }
  static EngineError not_available(std::string id, std::string reason) {
    return errors::NotAvailable{std::move(id), std::move(reason)};
  }
  static EngineError invalid_params(std::string id, std::string message) {
    return errors::InvalidParams{std::move(id), std::move(message)};
  }
  static EngineError not_saved(std::string text) { return errors::NotSaved{std::move(text)}; }
  static EngineError message_text(std::string text) { return errors::Message{std::move(text)}; }
  static EngineError other(std::string text) { return errors::Other{std::move(text)}; }
  static EngineError with_kind(std::uint8_t kind, std::string text) { return errors::WithKind{kind, std::move(text)}; }
  static EngineError failed(std::string text) { return errors::Failed{std::move(text)}; }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }

  // message: the display text.
  std::string message() const;

  bool operator==(const EngineError&) const = default;

 private:
  Variant v_;
};

}  // namespace engine
