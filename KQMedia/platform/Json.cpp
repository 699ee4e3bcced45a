/*
 * Looks up members of parsed settings and converts them to plain types, checking the stored type
 * before each conversion. A lookup that fails in required and a mismatch in a reader both end in a
 * thrown error that names the field.
 */
#include "platform/Json.hpp"

#include "container/KQError.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace kq::json {

void invalidField(std::string_view field, std::string_view expected) {
    throw KQError::invalid("valor inválido em " + std::string(field) + ": esperado " + std::string(expected));
}

const Json* member(const Json& object, const char* key) {
    // On a value that is not an object, find gives end(), so it reads as absent.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

const Json& required(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v) throw KQError::invalid("falta o campo " + std::string(key));
    return *v;
}

bool readBool(const Json& v, const char* field) {
    if (!v.is_boolean()) invalidField(field, "verdadeiro ou falso");
    return v.get<bool>();
}

int readInt(const Json& v, const char* field) {
    constexpr double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
    // Unsigned comes first because is_number_integer is true for it too, and 2^63 or more would
    // turn negative as int64_t.
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > uint64_t(hi)) invalidField(field, "um número inteiro");
        return int(v.get<uint64_t>());
    }
    if (v.is_number_integer()) {
        const int64_t n = v.get<int64_t>();
        if (n < int64_t(lo) || n > int64_t(hi)) invalidField(field, "um número inteiro");
        return int(n);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The range is tested on the double, since casting one outside int is undefined: 3e9 is
        // refused here.
        if (!std::isfinite(d) || std::trunc(d) != d || d < lo || d > hi) invalidField(field, "um número inteiro");
        return int(d);
    }
    invalidField(field, "um número inteiro");
}

double readNumber(const Json& v, const char* field) {
    if (!v.is_number() || !std::isfinite(v.get<double>())) invalidField(field, "um número");
    return v.get<double>();
}

std::string readText(const Json& v, const char* field) {
    if (!v.is_string()) invalidField(field, "um texto");
    return v.get<std::string>();
}

} // namespace kq::json
