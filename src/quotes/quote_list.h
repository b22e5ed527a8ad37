#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace snibo {

// One quote of a QuoteList: a view of its bytes in the list's buffer, valid until
// the list changes. Turns into a std::string copy where a caller asks for one.
struct QuoteText : std::string_view {
  using std::string_view::string_view;
  QuoteText(std::string_view text) : std::string_view(text) {}  // NOLINT: a view is a view
  operator std::string() const { return std::string(data(), size()); }  // NOLINT
};

// An ordered list of texts kept in one buffer: the texts one after another, and
// where each one ends. An empty text costs its 4-byte end and nothing else, and a
// list grows by two blocks, not one per text. Clear keeps the room for the next list.
// Append("ab"), Append(""), Append("c"): text() == "abc", ends 2, 2, 3; list[1] == "".
class QuoteList {
 public:
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  QuoteText operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return QuoteText(text_.data() + begin, ends_[i] - begin);
  }

  // Adds a text. Building in place: append to open_text() and Close().
  void Append(std::string_view quote) {
    text_.append(quote);
    Close();
  }
  // The buffer, whose bytes after the last closed text form the text being built.
  std::string& open_text() { return text_; }
  void Close() {
    if (text_.size() > UINT32_MAX) throw std::length_error("quote list over 4 GiB");
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
  }

  void Clear() {
    text_.clear();
    ends_.clear();
  }
  // Room for `count` texts of `bytes` bytes in all, so that filling the list up to
  // that allocates nothing more.
  void Reserve(std::size_t bytes, std::size_t count) {
    text_.reserve(bytes);
    ends_.reserve(count);
  }
  // Clear that also gives the room back.
  void Release() {
    std::string().swap(text_);
    std::vector<std::uint32_t>().swap(ends_);
  }
  const std::string& text() const { return text_; }

  class Iterator {
   public:
    Iterator(const QuoteList& list, std::size_t i) : list_(&list), i_(i) {}
    QuoteText operator*() const { return (*list_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& other) const = default;

   private:
    const QuoteList* list_;
    std::size_t i_;
  };
  Iterator begin() const { return {*this, 0}; }
  Iterator end() const { return {*this, size()}; }

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;
};

}  // namespace snibo
