/*
 * Rebuilds a clip around new video samples: the movie box is parsed into an editable tree, its
 * sample tables are decoded per track, and the output is laid out as ftyp, moov, free and mdat.
 * Both write overloads run planWrite, which reads and checks the source and settles the size of
 * the new movie box, then writePlanned, which writes the media and fills in the real sizes and
 * offsets last. The two share a Plan whose track tables point into the same box tree, so an edit
 * made through a track shows up in the serialised movie box.
 */
#include "container/NevWriter.hpp"

#include "container/Boxes.hpp"
#include "container/KQError.hpp"
#include "container/MP4.hpp"
#include "loc/L10n.hpp"
#include "platform/Files.hpp"

#include <algorithm>
#include <cstring>
#include <map>

namespace kq {

// MARK: movie box tree

const std::set<std::string>& MoovAtom::containers() {
    // A type listed here is descended into and rebuilt from its children. NCDT is not listed, so
    // its payload stays a leaf that setShortTag and insertNCTGTags edit as bytes.
    static const std::set<std::string> set{"moov", "trak", "mdia", "minf", "stbl", "udta", "edts", "dinf"};
    return set;
}

namespace {

std::vector<MoovAtom::Ptr> parseList(ByteView data, size_t from, size_t to, bool* damaged, int depth) {
    std::vector<MoovAtom::Ptr> list;
    // The callback returns false so that the walk goes on to the next sibling. A malformed box
    // ends this level with the boxes before it kept, and since the recursion passes on the same
    // damaged pointer, damage in a nested level reaches the first caller.
    const BoxWalk walk = walkBoxes(data, from, to, BoxRules{}, depth, [&](const Atom& a) {
        auto node = std::make_shared<MoovAtom>();
        node->type.assign(reinterpret_cast<const char*>(&data[a.start + 4]), 4);
        if (MoovAtom::containers().count(node->type))
            node->children = parseList(data, size_t(a.payloadStart()), size_t(a.end), damaged, depth + 1);
        else node->data.assign(data.begin() + ptrdiff_t(a.payloadStart()), data.begin() + ptrdiff_t(a.end));
        list.push_back(std::move(node));
        return false;
    });
    if (walk == BoxWalk::malformed && damaged) *damaged = true;
    return list;
}

} // namespace

std::vector<MoovAtom::Ptr> MoovAtom::parse(ByteView data, size_t from, size_t to, bool* damaged) {
    return parseList(data, from, to, damaged, 0);
}

uint64_t MoovAtom::serializedSize() const {
    // Eight bytes of header plus the contents: a leaf of 12 bytes counts 20, and a container
    // holding only that leaf counts 28. The size is worked out afresh on each call, so edits to
    // data or children need no bookkeeping.
    uint64_t size = 8;
    if (children) {
        for (const Ptr& c : *children) size += c->serializedSize();
    } else {
        size += data.size();
    }
    return size;
}

void MoovAtom::appendTo(Bytes& out) const {
    // The narrowing cast relies on serialize having checked the root: a child is never larger than
    // its parent, so that one check covers the whole tree.
    appendBE32(out, uint32_t(serializedSize()));
    out.insert(out.end(), type.begin(), type.end());
    if (children) {
        for (const Ptr& c : *children) c->appendTo(out);
    } else {
        out.insert(out.end(), data.begin(), data.end());
    }
}

Bytes MoovAtom::serialize() const {
    const uint64_t size = serializedSize();
    if (size > UINT32_MAX) throw KQError::invalid(type + " com 4 GiB ou mais");
    Bytes out;
    out.reserve(size_t(size));
    appendTo(out);
    return out;
}

MoovAtom::Ptr MoovAtom::find(const std::vector<std::string>& path) {
    if (path.empty()) return shared_from_this();
    if (!children) return nullptr;
    const std::vector<std::string> rest(path.begin() + 1, path.end());
    for (const Ptr& c : *children)
        if (c->type == path.front())
            if (Ptr found = c->find(rest)) return found;
    return nullptr;
}

uint64_t SampleSizes::bytes(SampleRange r) const {
    // Widened before multiplying, since a long run of one size can pass 32 bits. A listed run must
    // lie within the table; the runs built by TrackTables do, because they are clipped to the
    // sample count.
    if (common_) return uint64_t(common_) * r.count;
    uint64_t sum = 0;
    for (uint32_t i = r.first; i < r.first + r.count; ++i) sum += listed_[i];
    return sum;
}

namespace {

// Entry count of a sample table leaf, checked against what the leaf holds.
uint32_t entryCount(const MoovAtom& box, size_t head, size_t entrySize) {
    // Callers pass a head of 8, which makes the count at offset 4 readable. Dividing the bytes
    // that remain, rather than multiplying the count, keeps a huge count from wrapping: 32 bytes
    // with 12-byte entries leave room for (32 - 8) / 12 = 2.
    if (box.data.size() < head) throw KQError::invalid(box.type + " truncado");
    const uint32_t n = be32(box.data, 4);
    if (n > (box.data.size() - head) / entrySize) throw KQError::invalid(box.type + " truncado");
    return n;
}

} // namespace

TrackTables::TrackTables(MoovAtom::Ptr trakBox) : trak(std::move(trakBox)) {
    auto hdlr = trak->find({"mdia", "hdlr"});
    stbl = trak->find({"mdia", "minf", "stbl"});
    if (!hdlr || hdlr->data.size() < 12 || !stbl) throw KQError::invalid("trak sem hdlr/stbl");
    handler.assign(reinterpret_cast<const char*>(&hdlr->data[8]), 4);

    auto stsz = stbl->find({"stsz"});
    if (!stsz || stsz->data.size() < 12) throw KQError::notFound("stsz");
    const uint32_t common = be32(stsz->data, 4), count = be32(stsz->data, 8);
    // A nonzero common size means that the box lists nothing, so count is not measured against the
    // box here; planWrite bounds it for the video track. Otherwise one 32-bit size per sample
    // follows the 12-byte head.
    if (common) {
        sizes = SampleSizes(common, count);
    } else {
        if (count > (stsz->data.size() - 12) / 4) throw KQError::invalid("stsz truncado");
        std::vector<uint32_t> listed(count);
        for (uint32_t i = 0; i < count; ++i) listed[i] = be32(stsz->data, 12 + size_t(i) * 4);
        sizes = SampleSizes(std::move(listed));
    }

    auto stsc = stbl->find({"stsc"});
    if (!stsc) throw KQError::notFound("stsc");
    const uint32_t runs = entryCount(*stsc, 8, 12);
    std::vector<StscEntry> entries(runs);
    // Each 12-byte entry gives a first chunk and its samples per chunk. The third word is not
    // read, and the stsc box itself goes back out unchanged.
    for (uint32_t k = 0; k < runs; ++k)
        entries[k] = {be32(stsc->data, 8 + size_t(k) * 12), be32(stsc->data, 12 + size_t(k) * 12)};

    // co64 is preferred when both tables are present, the same choice setTables makes when it
    // picks the box to rewrite.
    if (auto co64 = stbl->find({"co64"})) {
        const uint32_t n = entryCount(*co64, 8, 8);
        chunkOffsets.resize(n);
        for (uint32_t i = 0; i < n; ++i) chunkOffsets[i] = be64(co64->data, 8 + size_t(i) * 8);
    } else if (auto stco = stbl->find({"stco"})) {
        const uint32_t n = entryCount(*stco, 8, 4);
        chunkOffsets.resize(n);
        for (uint32_t i = 0; i < n; ++i) chunkOffsets[i] = be32(stco->data, 8 + size_t(i) * 4);
    } else {
        throw KQError::notFound("stco/co64");
    }

    uint64_t assigned = 0;
    chunkSamples.reserve(chunkOffsets.size());
    // Each chunk takes its share of the samples still left, so the last may run short: 10 samples
    // in chunks of 4 give (0, 4), (4, 4) and (8, 2). Three chunks of 3 would end at 9 and be
    // refused below, as the tenth sample would belong to no chunk.
    for (uint32_t n : samplesPerChunk(entries, chunkOffsets.size())) {
        const uint32_t take = uint32_t(std::min<uint64_t>(n, count - assigned));
        chunkSamples.push_back({uint32_t(assigned), take});
        assigned += take;
    }
    if (assigned != count)
        throw KQError::invalid("tabelas de chunks inconsistentes (" + std::to_string(assigned) + " ≠ " +
                               std::to_string(count) + ")");
}

// MARK: clip tags

namespace {

// The NCTG box inside an NCDT payload: (start, length), or none when a box on
// the way is malformed or there is none.
std::optional<std::pair<size_t, size_t>> findNCTG(ByteView payload) {
    std::optional<std::pair<size_t, size_t>> found;
    walkBoxes(payload, 0, payload.size(), BoxRules{.isoSizes = false}, 0, [&](const Atom& a) {
        if (a.type == "NCTG") found = std::pair{size_t(a.start), size_t(a.end - a.start)};
        return found.has_value();
    });
    return found;
}

// Calls visit(offset of the entry within the table payload, tag, type, count,
// length of its data) for each whole entry of a table payload, in order.
template <typename Visit>
void forEachEntry(ByteView table, Visit visit) {
    size_t p = 0;
    // p moves only past entries that fit, so table.size() - p cannot wrap. An entry is an 8-byte
    // head and unpadded data: a single SHORT takes 8 + 2 = 10 bytes.
    while (table.size() - p >= 8) {
        const uint32_t tag = be32(table, p);
        const uint16_t type = be16(table, p + 4), count = be16(table, p + 6);
        const size_t length = NCTG::typeSize(type) * count;
        if (length > table.size() - p - 8) return;
        visit(p, tag, type, count, length);
        p += 8 + length;
    }
}

// Sets the value of every (tag, SHORT, 1) entry of the table in an NCDT payload.
void setShortTag(Bytes& ncdt, uint32_t tag, uint16_t value) {
    auto box = findNCTG(ncdt);
    if (!box) return;
    const size_t tableStart = box->first + 8;
    // The view stays valid while the callback writes, because the value is overwritten in place
    // and ncdt is never resized. An entry of another type or count is left alone, as its data is
    // not one 16-bit value.
    forEachEntry(ByteView(ncdt).subspan(tableStart, box->second - 8),
                 [&](size_t p, uint32_t t, uint16_t type, uint16_t count, size_t) {
                     if (t == tag && type == 3 && count == 1) putBE16(ncdt, tableStart + p + 8, value);
                 });
}

} // namespace

Bytes NevWriter::insertNCTGTags(ByteView payload, const std::vector<NCTGTagRequest>& tags) {
    const Bytes unchanged(payload.begin(), payload.end());
    auto box = findNCTG(payload);
    if (!box) return unchanged;
    const auto [start, size] = *box;
    const ByteView table = payload.subspan(start + 8, size - 8);

    std::vector<std::pair<uint32_t, Bytes>> entries;
    std::set<uint32_t> present;
    // Existing entries are copied whole, head and data, so a tag already in the table keeps its
    // value and a request for it is passed over below.
    forEachEntry(table, [&](size_t p, uint32_t tag, uint16_t, uint16_t, size_t length) {
        entries.emplace_back(tag, sub(table, p, 8 + length));
        present.insert(tag);
    });
    for (const NCTGTagRequest& r : tags) {
        if (present.count(r.tag)) continue;
        Bytes e;
        appendBE32(e, r.tag), appendBE16(e, r.type), appendBE16(e, r.count);
        // data has to hold exactly the bytes that type and count promise, or a later walk would
        // take the remainder for the next entry.
        e.insert(e.end(), r.data.begin(), r.data.end());
        entries.emplace_back(r.tag, std::move(e));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    // The box size counts its own 8-byte header: an empty table gaining one SHORT tag makes 8 + 10
    // = 18. It is stored in 32 bits, so a larger table gives back the input.
    uint64_t length = 8;
    for (const auto& e : entries) length += e.second.size();
    if (length > UINT32_MAX) return unchanged;
    // Whatever precedes and follows NCTG in the payload is kept byte for byte. The size of the
    // enclosing NCDT needs no edit here, as appendTo derives it from the leaf's data.
    Bytes out(payload.begin(), payload.begin() + start);
    appendBE32(out, uint32_t(length));
    appendText(out, "NCTG");
    for (const auto& e : entries) out.insert(out.end(), e.second.begin(), e.second.end());
    out.insert(out.end(), payload.begin() + start + size, payload.end());
    return out;
}

// MARK: clip writer

namespace {

struct ChunkRef {
    uint64_t off;  // offset in the source
    size_t ti;     // track
    size_t ci;     // chunk within the track
};

// The video track's sample sizes and every track's chunk offsets, every offset table as co64.
void setTables(std::vector<TrackTables>& tracks, size_t video, const std::vector<uint32_t>& videoSizes,
               const std::vector<std::vector<uint64_t>>& chunkOffsets) {
    // Runs once while planning and again with the final values. Sizes are written as a list even
    // if the source had one common size, so the payload takes 12 + 4 × n bytes whatever the
    // values: 100 samples make 412. That lets the size of the movie box be known before any frame
    // exists.
    if (auto stsz = tracks[video].stbl->find({"stsz"})) {
        Bytes p;
        p.reserve(12 + videoSizes.size() * 4);
        appendBE32(p, 0), appendBE32(p, 0), appendBE32(p, uint32_t(videoSizes.size()));
        for (uint32_t s : videoSizes) appendBE32(p, s);
        stsz->data = std::move(p);
    }
    for (size_t t = 0; t < tracks.size(); ++t) {
        MoovAtom& stbl = *tracks[t].stbl;
        auto box = stbl.find({"co64"});
        if (!box) box = stbl.find({"stco"});
        if (!box) continue;
        // A stale 32-bit table beside the new one would be read in its place.
        auto& kids = *stbl.children;
        kids.erase(std::remove_if(kids.begin(), kids.end(),
                                  [&](const MoovAtom::Ptr& c) { return c != box && c->type == "stco"; }),
                   kids.end());
        Bytes p;
        p.reserve(8 + chunkOffsets[t].size() * 8);
        appendBE32(p, 0), appendBE32(p, uint32_t(chunkOffsets[t].size()));
        for (uint64_t o : chunkOffsets[t]) appendBE64(p, o);
        // An stco box becomes co64 where it stands. Small offsets get 64 bits too, because a
        // change of entry size between the two calls would change the length of the movie box.
        box->type = "co64";
        box->data = std::move(p);
    }
}

void applyGeometry(MoovAtom& moov, const TrackTables& video, const RawGeometry& g) {
    for (int v : {g.cfaWidth, g.cfaHeight, g.activeWidth, g.activeHeight})
        if (v < 0 || v > 0xffff) throw KQError::invalid("geometria fora do intervalo: " + std::to_string(v));
    if (auto tkhd = video.trak->find({"tkhd"}); tkhd && tkhd->data.size() >= 8) {
        // Width and height are the last two fields of tkhd in both of its versions, so they are
        // addressed from the end. They are 16.16 fixed point: 8256 is stored as 0x20400000.
        const size_t at = tkhd->data.size() - 8;
        putBE32(tkhd->data, at, uint32_t(g.cfaWidth) << 16);
        putBE32(tkhd->data, at + 4, uint32_t(g.cfaHeight) << 16);
    }
    if (auto stsd = video.stbl->find({"stsd"}); stsd && stsd->data.size() >= 44) {
        // Offset 40 is 8 bytes of stsd head plus 32 into the first sample entry, the place
        // videoTrack reads the width from.
        putBE16(stsd->data, 40, uint16_t(g.cfaWidth));
        putBE16(stsd->data, 42, uint16_t(g.cfaHeight));
    }
    if (auto ncdt = moov.find({"udta", "NCDT"})) {
        setShortTag(ncdt->data, 0x22, uint16_t(g.activeWidth));
        setShortTag(ncdt->data, 0x23, uint16_t(g.activeHeight));
    }
}

// Appends to the output at a tracked position.
class Output {
public:
    Output(files::PartialFile& file, uint64_t pos) : file_(file), pos_(pos) {}
    uint64_t pos() const { return pos_; }
    void write(ByteView b) {
        file_.pwrite(b.data(), b.size(), pos_);
        pos_ += b.size();
    }
    void zeros(uint64_t n) {
        // One shared block of 1 MiB is written repeatedly: 2.5 MiB go out as 1, 1 and 0.5 MiB, and
        // n = 0 writes nothing.
        static const Bytes block(1 << 20);
        while (n) {
            const size_t k = size_t(std::min<uint64_t>(n, block.size()));
            write(ByteView(block).first(k));
            n -= k;
        }
    }
    void copy(const MP4Reader& source, uint64_t from, uint64_t n) {
        // Pieces of 8 MiB bound the memory a long chunk takes; 20 MiB are copied as 8, 8 and 4.
        constexpr uint64_t block = 8 << 20;
        for (uint64_t done = 0; done < n; done += block) write(source.read(from + done, std::min(block, n - done)));
    }

private:
    files::PartialFile& file_;
    uint64_t pos_;
};

// What the source gives the new clip, read and checked before the output is touched.
struct Plan {
    std::shared_ptr<MP4Reader> reader;
    Bytes ftypBytes;
    std::vector<MoovAtom::Ptr> roots;  // roots[0] is the movie box, edited for the output
    std::vector<TrackTables> tracks;
    size_t video = 0;
    size_t videoCount = 0;
    std::vector<ChunkRef> chunks;  // in the order they are written
    // moovSize is the exact length reserved behind ftyp, mdatStart the offset of the new mdat
    // header, and zeroLength the longest chunk outside the video track.
    uint64_t moovSize = 0, mdatStart = 0, zeroLength = 0;
};

Plan planWrite(const NevWriter::WriteRequest& r);
uint64_t writePlanned(const NevWriter::WriteRequest& r, Plan& plan, files::PartialFile& file);

Bytes requestFrame(const NevWriter::WriteRequest& r, int index) {
    Bytes data = r.frame(index);
    if (data.size() > UINT32_MAX) throw KQError::invalid("amostra de vídeo " + std::to_string(index) + " com 4 GiB ou mais");
    return data;
}

} // namespace

uint64_t NevWriter::write(const WriteRequest& r) {
    namespace fs = std::filesystem;
    // Before anything is read or created: the output must never replace its source,
    // nor may its partial file (a source that is itself a left-over partial).
    if (files::sameFile(r.source, r.destination) || files::sameFile(r.source, files::partialPath(r.destination)))
        throw KQError::invalid(L("name.wouldReplace", {r.source.filename().string()}));
    // A damaged source is refused before anything is created.
    Plan plan = planWrite(r);
    if (!r.destination.parent_path().empty()) {
        std::error_code ec;
        fs::create_directories(r.destination.parent_path(), ec);
        if (ec) throw KQError::io("não foi possível criar a pasta de " + r.destination.filename().string() + ": " + ec.message());
    }
    files::PartialFile file(r.destination);
    const uint64_t length = writePlanned(r, plan, file);
    // Reached only when everything was written; an exception in writePlanned leaves before the
    // commit.
    file.commit();
    return length;
}

uint64_t NevWriter::write(const WriteRequest& r, files::PartialFile& output) {
    if (files::sameFile(r.source, output.destination()) || files::sameFile(r.source, output.partial()))
        throw KQError::invalid(L("name.wouldReplace", {r.source.filename().string()}));
    Plan plan = planWrite(r);
    return writePlanned(r, plan, output);
}

namespace {

Plan planWrite(const NevWriter::WriteRequest& r) {
    const std::string name = r.source.filename().string();
    Plan plan;
    plan.reader = std::make_shared<MP4Reader>(r.source);
    const MP4Reader& reader = *plan.reader;
    std::optional<Atom> ftyp, moovBox, mdat;
    for (const Atom& a : reader.atoms(0, reader.fileSize())) {
        if (a.type == "ftyp" && !ftyp) ftyp = a;
        if (a.type == "moov" && !moovBox) moovBox = a;
        if (a.type == "mdat" && !mdat) mdat = a;
    }
    if (!ftyp || !moovBox || !mdat) throw KQError::invalid(name + ": ftyp/moov/mdat em falta");
    plan.ftypBytes = reader.read(ftyp->start, ftyp->end - ftyp->start);
    const Bytes moovBytes = reader.read(moovBox->start, moovBox->end - moovBox->start);

    bool damaged = false;
    plan.roots = MoovAtom::parse(moovBytes, 0, moovBytes.size(), &damaged);
    const auto& roots = plan.roots;
    if (roots.empty() || roots[0]->type != "moov") throw KQError::invalid("moov");
    // Re-serialising would silently drop every box after the damage.
    if (damaged) throw KQError::invalid("moov danificado em " + name);
    MoovAtom& moov = *roots[0];

    std::vector<TrackTables>& tracks = plan.tracks;
    // moov is one of the container types, so children is set. Every trak has to decode: one with
    // unusable tables fails the whole plan, since its chunks could not be given new offsets.
    for (const MoovAtom::Ptr& c : *moov.children)
        if (c->type == "trak") tracks.emplace_back(c);
    size_t& video = plan.video;
    video = tracks.size();
    for (size_t t = 0; t < tracks.size() && video == tracks.size(); ++t)
        if (tracks[t].handler == "vide") video = t;
    if (video == tracks.size()) throw KQError::invalid("sem pista de vídeo");
    const TrackTables& vt = tracks[video];
    const size_t videoCount = plan.videoCount = vt.sizes.size();
    // Counts and lengths come from the file: a sample table that promises more video
    // samples than the file has bytes, or a chunk longer than the file, is damaged.
    // Checked before the tables are expanded or any data is written.
    if (videoCount > std::min<uint64_t>(UINT32_MAX / 4, reader.fileSize()))
        throw KQError::invalid("stsz com amostras demais em " + name);

    // aliasVideo takes precedence, and a window is then neither checked nor used. The tests on lo
    // come first, so hi is known to be positive when it is cast to size_t.
    if (r.window && !r.aliasVideo) {
        const auto [lo, hi] = *r.window;
        if (lo < 0 || lo >= hi || size_t(hi) > videoCount)
            throw KQError::invalid("janela " + std::to_string(lo) + "..<" + std::to_string(hi) + " fora do clip de " +
                                   std::to_string(videoCount) + " frames");
        // writePlanned uses the frame index as the chunk index too, which is right only when each
        // video chunk holds one sample.
        for (const SampleRange& c : vt.chunkSamples)
            if (c.count != 1)
                throw KQError::invalid("janela: chunk de vídeo com " + std::to_string(c.count) + " frames");
    }

    // Geometry and tags are applied before the size is measured below, because added tags make the
    // movie box longer.
    if (r.geometry) applyGeometry(moov, vt, *r.geometry);
    if (r.synthesizeRedTags)
        if (auto ncdt = moov.find({"udta", "NCDT"}))
            ncdt->data = NevWriter::insertNCTGTags(ncdt->data, {{NCTG::tagFormatC, 3, 1, {0, 1}},
                                                     {NCTG::tagREDISO, 7, 12, Bytes(12)},
                                                     {NCTG::tagREDClip, 7, 256, Bytes(256)}});

    // Chunks in the order they lay in the source. Video chunks then take the video
    // places of that order in sample order, so frames are always asked for in
    // ascending order (a supplier that produces them in order cannot deadlock).
    std::vector<ChunkRef>& chunks = plan.chunks;
    for (size_t t = 0; t < tracks.size(); ++t)
        for (size_t c = 0; c < tracks[t].chunkOffsets.size(); ++c) chunks.push_back({tracks[t].chunkOffsets[c], t, c});
    std::stable_sort(chunks.begin(), chunks.end(), [](const ChunkRef& a, const ChunkRef& b) { return a.off < b.off; });
    // Say video chunk 1 lies at 100, an audio chunk at 500 and video chunk 0 at 900: the sorted
    // order v1, a, v0 becomes v0, a, v1. There are as many video places as video chunks, so next
    // stays in range.
    for (size_t i = 0, next = 0; i < chunks.size(); ++i)
        if (chunks[i].ti == video) chunks[i] = {vt.chunkOffsets[next], video, next}, ++next;

    // The values put in here are replaced by writePlanned; the counts alone decide the size
    // measured below.
    std::vector<uint32_t> newSizes(videoCount);
    for (size_t i = 0; i < videoCount; ++i) newSizes[i] = vt.sizes[i];
    std::vector<std::vector<uint64_t>> newOffsets(tracks.size());
    for (size_t t = 0; t < tracks.size(); ++t) newOffsets[t] = tracks[t].chunkOffsets;
    setTables(tracks, video, newSizes, newOffsets);
    plan.moovSize = moov.serialize().size();
    const uint64_t headEnd = plan.ftypBytes.size() + plan.moovSize;
    // The new mdat keeps its source position when the head still fits, with at least 8 bytes left
    // for the free box. With a 5032-byte head, a source mdat at 65536 stays there, while one at
    // 4096 moves to 5040.
    plan.mdatStart = std::max(mdat->start, headEnd + 8);

    uint64_t& zeroLength = plan.zeroLength;
    // One run of zeros as long as the longest non-video chunk can serve them all, as a shorter
    // chunk covers just its beginning.
    for (const ChunkRef& c : chunks)
        if (c.ti != video) zeroLength = std::max(zeroLength, tracks[c.ti].sizes.bytes(tracks[c.ti].chunkSamples[c.ci]));
    if (zeroLength > reader.fileSize()) throw KQError::invalid("chunk maior que o ficheiro em " + name);
    return plan;
}

uint64_t writePlanned(const NevWriter::WriteRequest& r, Plan& plan, files::PartialFile& file) {
    const MP4Reader& reader = *plan.reader;
    const Bytes& ftypBytes = plan.ftypBytes;
    MoovAtom& moov = *plan.roots[0];
    std::vector<TrackTables>& tracks = plan.tracks;
    const size_t video = plan.video;
    const TrackTables& vt = tracks[video];
    const size_t videoCount = plan.videoCount;
    const std::vector<ChunkRef>& chunks = plan.chunks;
    const uint64_t moovSize = plan.moovSize, mdatStart = plan.mdatStart, zeroLength = plan.zeroLength;
    const uint64_t headEnd = ftypBytes.size() + moovSize;
    std::vector<uint32_t> newSizes(videoCount);
    for (size_t i = 0; i < videoCount; ++i) newSizes[i] = vt.sizes[i];
    std::vector<std::vector<uint64_t>> newOffsets(tracks.size());
    // Zero is only a starting value; each of the three branches below sets the offset of every
    // chunk.
    for (size_t t = 0; t < tracks.size(); ++t) newOffsets[t].assign(tracks[t].chunkOffsets.size(), 0);

    file.pwrite(ftypBytes.data(), ftypBytes.size(), 0);
    // The gap up to mdat is a free box; its zero payload is left as a hole. Beyond
    // 32 bits it takes the 64-bit size form.
    Bytes head;
    // planWrite leaves at least 8 bytes here, enough for the short header. The 64-bit form takes
    // 16, which a gap beyond 32 bits easily holds.
    const uint64_t freeSize = mdatStart - headEnd;
    if (freeSize > UINT32_MAX) appendBE32(head, 1), appendText(head, "free"), appendBE64(head, freeSize);
    else appendBE32(head, uint32_t(freeSize)), appendText(head, "free");
    file.pwrite(head.data(), head.size(), headEnd);
    Output out(file, mdatStart);
    Bytes mdatHead;
    // Size 1 announces a 64-bit size after the type. The zero put there is overwritten at the end,
    // so the header is 16 bytes whatever the media length turns out to be.
    appendBE32(mdatHead, 1), appendText(mdatHead, "mdat"), appendBE64(mdatHead, 0);
    out.write(mdatHead);

    // Writes the zeros on the first call and hands out the same offset afterwards, so a clip with
    // video alone gets none. The start has to be taken before zeros moves the position.
    auto zeroBlock = [&, start = std::optional<uint64_t>()]() mutable {
        if (!start) start = out.pos(), out.zeros(zeroLength);
        return *start;
    };
    if (r.aliasVideo) {
        const Bytes f0 = requestFrame(r, 0);
        std::map<uint32_t, uint64_t> runs;  // samples per chunk → start of its copies of f0
        for (const ChunkRef& c : chunks) {
            if (c.ti != video) {
                newOffsets[c.ti][c.ci] = zeroBlock();
                continue;
            }
            const SampleRange s = vt.chunkSamples[c.ci];
            // A chunk's samples lie back to back, so a chunk of 3 needs three copies in a row.
            // Chunks of 3, 3 and 1 samples write 3 + 1 = 4 copies, and the second chunk reuses the
            // first run.
            if (!runs.count(s.count)) {
                runs[s.count] = out.pos();
                for (uint32_t k = 0; k < s.count; ++k) out.write(f0);
            }
            newOffsets[video][c.ci] = runs[s.count];
            for (uint32_t k = 0; k < s.count; ++k) newSizes[s.first + k] = uint32_t(f0.size());
        }
    } else if (r.window) {
        const auto [lo, hi] = *r.window;
        const int total = hi - lo;
        uint64_t aliasOffset = 0;
        uint32_t aliasSize = 0;
        for (int i = lo; i < hi; ++i) {
            const Bytes data = requestFrame(r, i);
            if (i == lo) aliasOffset = out.pos(), aliasSize = uint32_t(data.size());
            newOffsets[video][size_t(i)] = out.pos();
            newSizes[size_t(i)] = uint32_t(data.size());
            out.write(data);
            // Progress comes at every fifth frame and at the end: a window of 12 frames reports 5,
            // 10 and 12.
            const int written = i - lo + 1;
            if (r.progress && (written % 5 == 0 || written == total)) r.progress(written, total);
        }
        // Samples outside the window stay in the tables and need a size and offset that point at
        // real data, so they get those of sample lo.
        for (size_t i = 0; i < videoCount; ++i)
            if (i < size_t(lo) || i >= size_t(hi)) newOffsets[video][i] = aliasOffset, newSizes[i] = aliasSize;
        for (const ChunkRef& c : chunks)
            if (c.ti != video) newOffsets[c.ti][c.ci] = zeroBlock();
    } else {
        int done = 0;
        const int total = int(videoCount);
        for (const ChunkRef& c : chunks) {
            newOffsets[c.ti][c.ci] = out.pos();
            const SampleRange s = tracks[c.ti].chunkSamples[c.ci];
            if (c.ti != video) {
                out.copy(reader, c.off, tracks[c.ti].sizes.bytes(s));
                continue;
            }
            for (uint32_t k = 0; k < s.count; ++k) {
                // planWrite put the video chunks in sample order, so the index rises by one from
                // call to call.
                const Bytes data = requestFrame(r, int(s.first + k));
                newSizes[s.first + k] = uint32_t(data.size());
                out.write(data);
                ++done;
                if (r.progress && (done % 5 == 0 || done == total)) r.progress(done, total);
            }
        }
    }

    setTables(tracks, video, newSizes, newOffsets);
    const Bytes finalMoov = moov.serialize();
    // The box must fill the space between ftyp and free exactly: one byte more would overwrite the
    // free header, and one less would break the sequence of boxes.
    if (finalMoov.size() != moovSize)
        throw KQError::invalid("tamanho do moov mudou (" + std::to_string(finalMoov.size()) + " ≠ " +
                               std::to_string(moovSize) + ")");
    file.pwrite(finalMoov.data(), finalMoov.size(), ftypBytes.size());
    const Bytes mdatSize = [&] {
        Bytes b;
        // The size counts the 16-byte header: with mdat at 65536 and 1000 bytes of media, pos() is
        // 66552 and the size 1016.
        appendBE64(b, out.pos() - mdatStart);
        return b;
    }();
    file.pwrite(mdatSize.data(), mdatSize.size(), mdatStart + 8);
    return out.pos();
}

} // namespace

} // namespace kq
