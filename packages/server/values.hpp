// The records as template data. Field names are the records' own, so templates address
// b.FirstName as {{.FirstName}}; embedded records are reachable both ways, as
// {{.FirstName}} and {{.Person.FirstName}}.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "packages/data/db.hpp"
#include "packages/data/seal.hpp"
#include "packages/types/fields.hpp"
#include "packages/types/types.hpp"
#include "platform/template/template.hpp"

namespace server {

// What the question page receives.
struct questionData {
  std::int64_t ID = 0;  // the participant's number
  types::Question Q;    // a copy of the question shown
  std::int64_t I = 0;   // its index in the participant's list
  std::int64_t J = 0;   // the index its answer is posted to, I + 1
  std::int64_t N = 0;   // the number of questions in the participant's list
  std::string Topic;    // the title of the catalogue the questions come from
  std::string Lang;     // the language Q's and Topic's texts are in
  bool Picked = false;  // whether Q.Chosen is an answer sent, so the page preselects it
  // Whether the phone's language is not German and the topic lacks it: the questions
  // come in German, and the page says so in the phone's language.
  bool OnlyGerman = false;
};

platform::tmpl::Value ToValue(const types::Answer& a);
platform::tmpl::Value ToValue(const types::Question& q);
platform::tmpl::Value ToValue(const types::Participant& p);
platform::tmpl::Value ToValue(const types::Briefing& b);
platform::tmpl::Value ToValue(const std::vector<types::Briefing>& list);
platform::tmpl::Value ToValue(const questionData& d);

// The table's rows as template values, made straight from a read: each column's text goes
// from the result into the values' arena once (rows of one briefing share their briefing's
// texts), and Values gives the list ToValue gives of the same rows as briefings.
class TableRows final : public data::RowReader {
 public:
  TableRows();
  TableRows(TableRows&&) noexcept;
  TableRows& operator=(TableRows&&) noexcept;
  ~TableRows();

  void Row(std::int64_t id, types::StoredTexts columns) override;
  void Topics(const std::unordered_map<std::int64_t, std::string>& topics) override;
  // Each row's seal, by row id (data::SealsOf); a row without one shows none.
  void Seals(const std::map<std::int64_t, data::SealMark>& seals);

  void Reserve(std::size_t rows) { rows_.reserve(rows); }
  std::size_t Size() const { return rows_.size(); }
  std::int64_t LastID() const { return rows_.back().id; }
  void DropLast() { rows_.pop_back(); }
  std::vector<std::int64_t> IDs() const;
  // data::RowsDigest of the rows held, as they will be shown.
  std::string Digest() const;
  platform::tmpl::Value Values() const;

 private:
  struct Parts {
    std::int64_t id = 0;
    std::array<platform::tmpl::ArenaValue, types::kStoredFields> columns;
    platform::tmpl::ArenaValue topic;
    platform::tmpl::ArenaValue seal;
  };
  std::unique_ptr<platform::tmpl::Arena> arena_;
  std::vector<Parts> rows_;
};

}  // namespace server
