/*
 * Holds the plainer wording that L() searches first while developer mode is off. Each row pairs a
 * key with six texts in the order of AppLanguage::Code, which L10n::lookup uses as the column
 * index, so a text in the wrong column appears in the wrong language. The rows are constant data
 * checked at compile time, and publicTable() turns them into a searchable table on first use. Keys
 * that are absent here fall through to the main table and then to the speed table.
 */
#include "loc/Strings.hpp"

namespace kq::Strings {

namespace {
// The wording users see outside developer mode, for keys that the main table
// words technically. Columns: Portuguese, English, Spanish, French, German, Italian.
// clang-format off
constexpr Entry rows[] = {
    {"raw.banner", {"Comprime clips N-RAW e R3D NE em ficheiros RAW mais pequenos, que o Resolve abre como sempre.",
                    "Compresses N-RAW and R3D NE clips into smaller RAW files that Resolve opens as usual.",
                    "Comprime clips N-RAW y R3D NE en archivos RAW más pequeños que Resolve abre como siempre.",
                    "Compresse les clips N-RAW et R3D NE en fichiers RAW plus légers, que Resolve ouvre comme d’habitude.",
                    "Komprimiert N-RAW- und R3D-NE-Clips zu kleineren RAW-Dateien, die Resolve wie gewohnt öffnet.",
                    "Comprime i clip N-RAW e R3D NE in file RAW più piccoli, che Resolve apre come sempre."}},
    {"raw.resolution", {"Resolução", "Resolution", "Resolución", "Résolution", "Auflösung", "Risoluzione"}},
    {"raw.resolutionNote", {"%d×%d · sensor completo, sem recorte", "%d×%d · full sensor, no crop",
                            "%d×%d · sensor completo, sin recorte", "%d×%d · capteur entier, sans recadrage",
                            "%d×%d · voller Sensor, kein Beschnitt", "%d×%d · sensore intero, nessun ritaglio"}},
    {"raw.sourceNote", {"Mantém a resolução do clip: só recomprime.", "Keeps the clip's resolution: recompress only.",
                        "Mantiene la resolución del clip: solo recomprime.", "Conserve la résolution du clip : recompression seule.",
                        "Behält die Auflösung des Clips: nur neu komprimieren.", "Mantiene la risoluzione del clip: solo ricompressione."}},
    {"raw.ratioNote", {"A qualidade constante mantém o aspeto e deixa o tamanho acompanhar a imagem; o débito constante dá um tamanho exato. A câmara grava cerca de 4:1 (High) e 8:1 (Normal).",
                       "Constant quality keeps the look and lets the size follow the picture; constant bitrate gives an exact size. The camera records about 4:1 (High) and 8:1 (Normal).",
                       "La calidad constante mantiene el aspecto y deja que el tamaño siga a la imagen; la tasa de bits constante da un tamaño exacto. La cámara graba aprox. 4:1 (High) y 8:1 (Normal).",
                       "La qualité constante préserve le rendu et laisse la taille suivre l’image ; le débit constant donne une taille exacte. La caméra enregistre environ 4:1 (High) et 8:1 (Normal).",
                       "Konstante Qualität bewahrt den Look, die Größe folgt dem Bild; konstante Bitrate ergibt eine exakte Größe. Die Kamera zeichnet etwa 4:1 (High) und 8:1 (Normal) auf.",
                       "La qualità costante mantiene l’aspetto e lascia che la dimensione segua l’immagine; il bitrate costante dà una dimensione esatta. La fotocamera registra circa 4:1 (High) e 8:1 (Normal)."}},
    {"res.upscale", {"A aumentar %d clip(s) (%@ → %@): funciona, mas não acrescenta detalhe e o ficheiro fica maior. Para aumentar com mais qualidade, o Super Scale do Resolve faz melhor.",
                     "Upscaling %d clip(s) (%@ → %@): it works, but adds no detail and the file gets bigger. For higher-quality upscaling, Resolve's Super Scale does better.",
                     "Ampliando %d clip(s) (%@ → %@): funciona, pero no añade detalle y el archivo crece. Para ampliar con más calidad, el Super Scale de Resolve lo hace mejor.",
                     "Agrandissement de %d clip(s) (%@ → %@) : cela fonctionne, mais n’ajoute aucun détail et le fichier grossit. Pour un agrandissement de meilleure qualité, le Super Scale de Resolve fait mieux.",
                     "%d Clip(s) werden hochskaliert (%@ → %@): Das funktioniert, bringt aber keine Details und die Datei wird größer. Für hochwertigeres Hochskalieren ist Super Scale in Resolve besser.",
                     "Ingrandimento di %d clip (%@ → %@): funziona, ma non aggiunge dettaglio e il file diventa più grande. Per un ingrandimento di qualità superiore, il Super Scale di Resolve fa di meglio."}},
    {"raw.nrToggle", {"Reduzir o ruído nas sombras antes de recomprimir", "Reduce shadow noise before recompressing",
                      "Reducir el ruido en las sombras antes de recomprimir", "Réduire le bruit dans les ombres avant la recompression",
                      "Schattenrauschen vor dem Neukomprimieren reduzieren", "Riduci il rumore nelle ombre prima di ricomprimere"}},
    {"raw.redEV", {"Exposição no ficheiro .RMD: %@ EV", "Exposure in the .RMD file: %@ EV", "Exposición en el archivo .RMD: %@ EV",
                   "Exposition dans le fichier .RMD : %@ EV", "Belichtung in der .RMD-Datei: %@ EV", "Esposizione nel file .RMD: %@ EV"}},
    {"raw.forceRed", {"Z8, Z9 e Z6III (experimental)", "Z8, Z9 and Z6III (experimental)", "Z8, Z9 y Z6III (experimental)",
                      "Z8, Z9 et Z6III (expérimental)", "Z8, Z9 und Z6III (experimentell)", "Z8, Z9 e Z6III (sperimentale)"}},
    {"err.noRedMetadata", {"este clip vem de uma câmara que não grava R3D NE (como a Z8 ou a Z9). Para R3D NE, liga a opção experimental \"Z8, Z9 e Z6III\" em Contentor de saída; caso contrário, escolhe NEV.",
                           "this clip comes from a camera that does not record R3D NE (such as the Z8 or Z9). For R3D NE, turn on the experimental \"Z8, Z9 and Z6III\" option under Output container; otherwise choose NEV.",
                           "este clip viene de una cámara que no graba R3D NE (como la Z8 o la Z9). Para R3D NE, activa la opción experimental \"Z8, Z9 y Z6III\" en Contenedor de salida; si no, elige NEV.",
                           "ce clip provient d’une caméra qui n’enregistre pas en R3D NE (comme la Z8 ou la Z9). Pour du R3D NE, activez l’option expérimentale « Z8, Z9 et Z6III » sous Conteneur de sortie ; sinon, choisissez NEV.",
                           "dieser Clip stammt von einer Kamera, die kein R3D NE aufzeichnet (etwa Z8 oder Z9). Für R3D NE die experimentelle Option „Z8, Z9 und Z6III“ unter Ausgabecontainer einschalten; sonst NEV wählen.",
                           "questo clip proviene da una fotocamera che non registra in R3D NE (come la Z8 o la Z9). Per l’R3D NE attiva l’opzione sperimentale \"Z8, Z9 e Z6III\" in Contenitore di uscita; altrimenti scegli NEV."}},
    {"h265.encoderNote", {"HEVC de 10 bits codificado neste computador · MOV com o áudio original",
                          "10-bit HEVC encoded on this computer · MOV with the original audio",
                          "HEVC de 10 bits codificado en este ordenador · MOV con el audio original",
                          "HEVC 10 bits encodé sur cet ordinateur · MOV avec l’audio d’origine",
                          "10-Bit-HEVC, auf diesem Computer kodiert · MOV mit dem Originalton",
                          "HEVC a 10 bit codificato su questo computer · MOV con l’audio originale"}},
    {"h265.lookYes", {"Look: curva de tons fílmica", "Look: filmic tone curve", "Look: curva de tonos fílmica",
                      "Look : courbe de tons filmique", "Look: filmische Tonkurve", "Look: curva tonale filmica"}},
    {"h265.rolloff", {"Roll-off das altas luzes", "Highlight roll-off", "Roll-off de altas luces",
                      "Roll-off des hautes lumières", "Lichter-Roll-off", "Roll-off delle alte luci"}},
    {"preview.lutHelp", {"LUT aplicado aos clips N-RAW em Rec.709.", "LUT applied to N-RAW clips in Rec.709.",
                         "LUT aplicada a los clips N-RAW en Rec.709.", "LUT appliquée aux clips N-RAW en Rec.709.",
                         "LUT für N-RAW-Clips in Rec.709.", "LUT applicata ai clip N-RAW in Rec.709."}},
    {"preview.redLook", {"Look RED (como o R3D NE no Resolve)", "RED look (as R3D NE in Resolve)",
                         "Look RED (como el R3D NE en Resolve)", "Look RED (comme le R3D NE dans Resolve)",
                         "RED-Look (wie R3D NE in Resolve)", "Look RED (come l’R3D NE in Resolve)"}},
    {"preview.nikonLook", {"Look Nikon (como o N-RAW no Resolve)", "Nikon look (as N-RAW in Resolve)",
                           "Look Nikon (como el N-RAW en Resolve)", "Look Nikon (comme le N-RAW dans Resolve)",
                           "Nikon-Look (wie N-RAW in Resolve)", "Look Nikon (come l’N-RAW in Resolve)"}},
    {"preview.sdk", {"Revelado como no Resolve", "Developed as in Resolve", "Revelado como en Resolve",
                     "Développé comme dans Resolve", "Entwickelt wie in Resolve", "Sviluppato come in Resolve"}},
    {"preview.viewRED", {"mostrado como R3D NE, como no Resolve", "shown as R3D NE, as in Resolve",
                         "mostrado como R3D NE, como en Resolve", "affiché en R3D NE, comme dans Resolve",
                         "als R3D NE gezeigt, wie in Resolve", "mostrato come R3D NE, come in Resolve"}},
    {"preview.viewNikon", {"mostrado como N-RAW, como no Resolve", "shown as N-RAW, as in Resolve",
                           "mostrado como N-RAW, como en Resolve", "affiché en N-RAW, comme dans Resolve",
                           "als N-RAW gezeigt, wie in Resolve", "mostrato come N-RAW, come in Resolve"}},
    {"summary.rewrap", {"Rewrap: muda só o formato (NEV ↔ R3D NE). A imagem fica exatamente igual, nada é recomprimido.",
                        "Rewrap: changes only the format (NEV ↔ R3D NE). The picture stays exactly the same, nothing is recompressed.",
                        "Rewrap: cambia solo el formato (NEV ↔ R3D NE). La imagen queda exactamente igual, no se recomprime nada.",
                        "Rewrap : change uniquement le format (NEV ↔ R3D NE). L’image reste strictement identique, rien n’est recompressé.",
                        "Rewrap: ändert nur das Format (NEV ↔ R3D NE). Das Bild bleibt exakt gleich, nichts wird neu komprimiert.",
                        "Rewrap: cambia solo il formato (NEV ↔ R3D NE). L’immagine resta identica, non viene ricompresso nulla."}},
    {"rewrap.resolveNote", {"Um R3D NE gravado pela Nikon ZR fica 1 stop mais claro do que o seu N-RAW. O rewrap mantém os dados como estão, por isso no Resolve o clip parece 1 stop mais escuro e guarda mais 1 stop nas altas luzes. Para ter o aspeto da câmara, usa o separador RAW com o contentor R3D NE.",
                            "An R3D NE recorded by the Nikon ZR is 1 stop brighter than its N-RAW. A rewrap keeps the data as it is, so in Resolve the clip looks 1 stop darker and keeps 1 more stop of highlights. For the camera's look, use the RAW tab with the R3D NE container.",
                            "Un R3D NE grabado por la Nikon ZR es 1 paso más claro que su N-RAW. El rewrap mantiene los datos tal cual, así que en Resolve el clip se ve 1 paso más oscuro y conserva 1 paso más de altas luces. Para el aspecto de la cámara, usa la pestaña RAW con el contenedor R3D NE.",
                            "Un R3D NE enregistré par la Nikon ZR est 1 IL plus clair que son N-RAW. Le rewrap garde les données telles quelles : dans Resolve, le clip paraît donc 1 IL plus sombre et conserve 1 IL de plus dans les hautes lumières. Pour le rendu de la caméra, utilisez l’onglet RAW avec le conteneur R3D NE.",
                            "Ein von der Nikon ZR aufgezeichnetes R3D NE ist 1 Blende heller als sein N-RAW. Ein Rewrap lässt die Daten unverändert, daher wirkt der Clip in Resolve 1 Blende dunkler und behält 1 Blende mehr in den Lichtern. Für den Look der Kamera den Tab RAW mit dem Container R3D NE verwenden.",
                            "Un R3D NE registrato dalla Nikon ZR è 1 stop più chiaro del suo N-RAW. Il rewrap lascia i dati come sono, quindi in Resolve il clip appare 1 stop più scuro e conserva 1 stop in più di alte luci. Per l’aspetto della fotocamera, usa la scheda RAW con il contenitore R3D NE."}},
};
// clang-format on
static_assert(uniqueKeys(rows));
} // namespace

// A key found here hides the main table's whole row, so a new row needs all six texts: an empty
// one shows this row's English, not the main table's translation. Placeholders are filled strictly
// from left to right, so each translation must keep the same ones in the same order. The row
// res.upscale takes a count and then two texts (%d, %@, %@), and a translation that named the
// sizes before the count would put the count in a size's place. A literal percent sign in a text
// used with arguments is written %%.
const Table& publicTable() {
    // Built by the first caller and shared by the rest; C++ makes other threads wait while a
    // function's static is being initialised. The table is constant from then on, so lookups need
    // no lock, and L() can pass its address to L10n::lookup because it outlives the call.
    // Switching developer mode does not rebuild it: L() only stops or starts passing it.
    static const Table built = build(rows);
    return built;
}

} // namespace kq::Strings
