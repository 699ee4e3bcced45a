/*
 * Holds the error message texts and the build function that turns rows of entries into a lookup
 * table. Each row lists its texts as Portuguese, English, Spanish, French, German and Italian, and
 * that order must hold. The %@ marks where the detail goes, so a changed translation has to keep
 * it.
 */
#include "loc/Strings.hpp"

namespace kq::Strings {

namespace {
// clang-format off
constexpr Entry rows[] = {
    {"errp.notFound", {"Não encontrado: %@", "Not found: %@", "No encontrado: %@",
                       "Introuvable : %@", "Nicht gefunden: %@", "Non trovato: %@"}},
    {"errp.invalid", {"Inválido: %@", "Invalid: %@", "No válido: %@",
                      "Non valide : %@", "Ungültig: %@", "Non valido: %@"}},
    {"errp.io", {"Erro de leitura/escrita: %@", "Read/write error: %@", "Error de lectura/escritura: %@",
                 "Erreur de lecture/écriture : %@", "Lese-/Schreibfehler: %@", "Errore di lettura/scrittura: %@"}},
    {"errp.unavailable", {"Indisponível: %@", "Unavailable: %@", "No disponible: %@",
                          "Indisponible : %@", "Nicht verfügbar: %@", "Non disponibile: %@"}},
};
// clang-format on
} // namespace

Table build(std::span<const Entry> entries) {
    Table table;
    table.reserve(entries.size());
    for (const Entry& entry : entries)
        table.emplace(entry.key, entry.texts);
    return table;
}

// Built on the first call; later calls return the same object.
const Table& speedTable() {
    static const Table built = build(rows);
    return built;
}

} // namespace kq::Strings
