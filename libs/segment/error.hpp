// segment::Error: the error of everything in the segmentation library.
//
// Three kinds: a tensor-library error (shown with its own text), a model
// message (shown "SAM 3 model: {}") and a model folder that lacks files
// (shown with the folder and the three names expected there).
#pragma once

#include <filesystem>
#include <string>

namespace segment {

struct Error {
  enum class Kind { Tensor, Message, MissingFiles };
  Kind kind = Kind::Message;
  // text: the tensor library's text, the message, or the folder's path.
  std::string text;

  static Error tensor(std::string text) { return {Kind::Tensor, std::move(text)}; }
  static Error message(std::string text) { return {Kind::Message, std::move(text)}; }
  static Error missing_files(const std::filesystem::path& dir) { return {Kind::MissingFiles, dir.string()}; }

  // display: the text shown to the user.
  std::string display() const;
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace segment
