/*
 * Checks a table of errors against the kind and the exact display text each should give, with at
 * least one row per variant. The foreign-catalog variant has two rows, since its optional detail
 * is added in parentheses at the end only when present.
 */
#include "engine/session/error.hpp"

#include <gtest/gtest.h>

namespace {

using engine::EngineError;

TEST(EngineError, EveryVariantHasItsFixedText) {
  struct Case {
    EngineError error;
    EngineError::Kind kind;
    std::string text;
  };
  // Each row goes through the factory or the converting constructor that a caller would use, so
  // the table also proves that each of them picks the right variant.
  const Case cases[] = {
      {EngineError::unknown_command("photo.fly"), EngineError::Kind::UnknownCommand, "unknown command `photo.fly`"},
      {EngineError::not_available("edit.undo", "nothing to undo"), EngineError::Kind::NotAvailable,
       "command `edit.undo` is not available right now: nothing to undo"},
      {EngineError::invalid_params("photo.rate", "rating must be 0..5"), EngineError::Kind::InvalidParams,
       "invalid parameters for `photo.rate`: rating must be 0..5"},
      {EngineError(catalog::CatalogError::no_such_photo(catalog::model::PhotoId{12})), EngineError::Kind::Catalog,
       "no such photo PhotoId(12)"},
      {EngineError::not_saved("disk full"), EngineError::Kind::NotSaved,
       "saved in memory but not written to disk: disk full; Kessimbra Veloro will retry"},
      {EngineError::message_text("plain"), EngineError::Kind::Message, "plain"},
      {engine::errors::ForeignCatalog{std::nullopt, "/x/Cat.lrcat"}, EngineError::Kind::ForeignCatalog,
       "/x/Cat.lrcat is a Lightroom Classic catalog, not a Kessimbra Veloro library; import it into a Kessimbra "
       "Veloro library with File \u25B8 Import Lightroom Catalog\u2026"},
      {engine::errors::ForeignCatalog{"/x/Cat.lrcat/data", "/x"}, EngineError::Kind::ForeignCatalog,
       "/x is a Lightroom Classic catalog, not a Kessimbra Veloro library; import it into a Kessimbra Veloro "
       "library with File \u25B8 Import Lightroom Catalog\u2026 (/x/Cat.lrcat/data)"},
      {EngineError::other("other"), EngineError::Kind::Other, "other"},
      {EngineError::with_kind(1, "set up the model first"), EngineError::Kind::WithKind, "set up the model first"},
      {EngineError::failed("nothing to redo"), EngineError::Kind::Failed, "nothing to redo"},
  };
  for (const auto& c : cases) {
    // The expected text is streamed on failure to show which row broke.
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.message(), c.text);
  }
  // Kind is the variant's index cast to the enum, so both lists must keep one order; ten entries
  // put the last at 9.
  EXPECT_EQ(static_cast<int>(EngineError::Kind::Failed), 9);
}

}  // namespace
