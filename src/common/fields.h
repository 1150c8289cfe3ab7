// The rule by which request lines and command texts are cut into fields.
#pragma once

#include <string>
#include <vector>

namespace x10 {

// An ordered list of fields indexed from 0. Reading an index the list does not
// have raises EListError "List index out of bounds (<index>)".
class FieldList {
public:
    void Clear()
    {
        fields_.clear();
        quoted_.clear();
    }
    void Add(std::string field, bool quoted = false)
    {
        fields_.push_back(std::move(field));
        quoted_.push_back(quoted);
    }
    int Count() const { return static_cast<int>(fields_.size()); }
    const std::string& operator[](int index) const;
    // Whether the field stood in quote marks; raises EListError as operator[] does.
    bool Quoted(int index) const;
    const std::vector<std::string>& items() const { return fields_; }

private:
    std::vector<std::string> fields_;
    std::vector<bool> quoted_;
};

// Empties `fields` and fills it with the fields of `text`. Blanks (bytes 1 to 32)
// separate fields as the delimiter does; a field may be quoted with '"', where
// two quote marks in a row stand for one. A quoted field whose closing quote
// mark is missing runs to the end of the text. Never fails.
void SplitFields(const std::string& text, char delimiter, FieldList& fields);

// Writes `text` as one field that SplitFields gives back whole: quoted, with inner
// quote marks doubled, when it is empty or holds a blank, the delimiter or a quote mark.
std::string QuoteField(const std::string& text, char delimiter);

}  // namespace x10
