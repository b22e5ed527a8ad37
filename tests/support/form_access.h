#pragma once

// How window tests and benchmarks reach into the main window. Controls are found by
// their object names, the names users, accessibility and the end-to-end tests know
// them by; the little else they need (the command state, the services' addresses,
// the reply caps, the transfer engine) goes through TForm1::TestAccess.

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "app/stand_ins.h"
#include "app/unit1.h"
#include "grid/results_grid.h"
#include "text/line_list.h"

namespace snibo {

// The window's control of that object name and type. Throws std::logic_error when it
// has none, so that a test reaching for a renamed or retyped control fails there.
template <typename Control>
Control* FindControl(const QObject& form, const char* name) {
  auto* control = form.findChild<Control*>(QString::fromUtf8(name));
  if (control == nullptr) throw std::logic_error(std::string("the window has no such control: ") + name);
  return control;
}

struct TForm1::TestAccess {
  // The results grid's cells.
  static ResultsGrid& Grid(TForm1& form) { return form.results_; }
  static const ResultsGrid& Grid(const TForm1& form) { return form.results_; }
  // The grid row the next short link goes to (1 at start).
  static std::int32_t& LinkRow(TForm1& form) { return form.link_row_; }
  // The quotation page "More Tweets/Quotes Results" asks for next (1 at start).
  static std::int32_t QuotePage(const TForm1& form) { return form.quote_page_; }
  // The keywords "Load from File " loaded last.
  static const LineList& Keywords(const TForm1& form) { return form.keywords_; }
  // The services' address prefixes, which the window takes from its settings; tests
  // point them at their own servers.
  static std::string& QuoteSearchBase(TForm1& form) { return form.quote_search_base_; }
  static std::string& ShortLinkBase(TForm1& form) { return form.short_link_base_; }
  // The largest quotation page and shortening reply the commands take.
  static std::uint64_t& QuotePageCap(TForm1& form) { return form.quote_page_cap_; }
  static std::uint64_t& ShortReplyCap(TForm1& form) { return form.short_reply_cap_; }
  // The transfer engine the commands fetch through; tests set its limits.
  static Transfers& Downloads(TForm1& form) { return form.transfers_; }
  // The running stand-ins; nullptr before StartStandIns.
  static StandIns* StandInServices(TForm1& form) { return form.stand_ins_.get(); }
  // How long a batch must have run for its end to be told in a notification.
  static std::chrono::steady_clock::duration& BatchNotifyAfter(TForm1& form) { return form.batch_notify_after_; }
  // One batch item of "Shorten All": the keyword at the 0-based index of the list.
  static void Shorten(TForm1& form, const LineList& list, std::int32_t index) {
    ShortenItem(form.ShortenWindow(), list, index);
  }
};

}  // namespace snibo
