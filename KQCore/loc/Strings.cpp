/*
 * Holds the message for a job the user stopped, in the order Portuguese, English, Spanish, French,
 * German, Italian. table() builds the lookup once and hands out a reference to that same object.
 */
#include "loc/Strings.hpp"

namespace kq::Strings {

namespace {
// clang-format off
constexpr Entry rows[] = {
    {"job.stopped", {"Parado pelo utilizador (ficheiro incompleto apagado)",
                     "Stopped by user (incomplete file deleted)",
                     "Detenido por el usuario (archivo incompleto eliminado)",
                     "Arrêté par l’utilisateur (fichier incomplet supprimé)",
                     "Vom Benutzer gestoppt (unvollständige Datei gelöscht)",
                     "Interrotto dall’utente (file incompleto eliminato)"}},
};
// clang-format on
} // namespace

const Table& table() {
    static const Table built = build(rows);
    return built;
}

} // namespace kq::Strings
