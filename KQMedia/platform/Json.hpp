#pragma once
// Strict reading of stored JSON settings: a value of the wrong type, a number
// that does not fit or a missing required key fails with KQError.invalid naming
// the field, never a silent conversion.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace kq::json {

using Json = nlohmann::ordered_json;

// Throws KQError.invalid "valor inválido em <field>: esperado <expected>".
[[noreturn]] void invalidField(std::string_view field, std::string_view expected);

// A present, non-null member, or null (decoding treats null as absent).
const Json* member(const Json& object, const char* key);
// A present, non-null member; throws KQError.invalid naming the key otherwise.
const Json& required(const Json& object, const char* key);

bool readBool(const Json& v, const char* field);
// An integral JSON number that fits 32 bits (3.0 counts, 3.5 does not).
int readInt(const Json& v, const char* field);
// Any finite JSON number.
double readNumber(const Json& v, const char* field);
std::string readText(const Json& v, const char* field);

} // namespace kq::json
