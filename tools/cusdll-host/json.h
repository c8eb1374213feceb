// The reference host's one JSON shape: one object a line, "class" first
// naming the record kind, times as "t" in milliseconds, text always valid
// UTF-8 (ill-formed bytes become U+FFFD).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Appends text as a JSON string literal (with its quotes).  Well-formed
// UTF-8 is copied, control characters and DEL are escaped, and each
// maximal ill-formed subsequence becomes one \ufffd.
void JsonAppendString(std::string &out, const char *text, size_t length);

// Builds one record.  Fields are written in the order they are added.
class JsonRecord {
  public:
    explicit JsonRecord(const char *recordClass);

    JsonRecord &Field(const char *key, const std::string &text);
    JsonRecord &Field(const char *key, const char *text, size_t length);
    JsonRecord &Field(const char *key, const char *text); // null writes null
    JsonRecord &Field(const char *key, int64_t value);
    JsonRecord &Field(const char *key, uint64_t value);
    JsonRecord &Field(const char *key, int32_t value) { return Field(key, static_cast<int64_t>(value)); }
    JsonRecord &Field(const char *key, uint32_t value) { return Field(key, static_cast<uint64_t>(value)); }
    JsonRecord &Field(const char *key, bool value);
    // A number with a fixed count of decimals.
    JsonRecord &Fixed(const char *key, double value, int decimals);
    // A number already written out as JSON.
    JsonRecord &Number(const char *key, const char *literal);

    // Nested values: an array under key, objects inside it.
    JsonRecord &BeginArray(const char *key);
    JsonRecord &EndArray();
    JsonRecord &BeginObject(); // an element of the open array
    JsonRecord &EndObject();

    // The finished line, with its line feed.
    std::string Line() const;
    // Writes the line and flushes, so a reader of a pipe sees it at once.
    void Print(FILE *out) const;

  private:
    void Key(const char *key);
    void Separate();
    void Open();
    void Close();
    std::string text_;
    int depth_ = 0;        // open arrays and objects inside the record
    uint64_t written_ = 0; // bit n: level n has a value already
};
