#include "codec/TicoGPU.hpp"

#include "codec/TicoKernels.hpp"
#include "container/KQError.hpp"
#include "container/MP4.hpp"
#include "container/NikonRaw.hpp"
#include "loc/KQDebug.hpp"
#include "platform/OpenCL.hpp"
#include "raw/RawJob.hpp"

#include "tico_aexp.hpp"

#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kq {

namespace {

// -1 until the first access reads the environment.
std::atomic<int> enabledState{-1};

// Only presence counts: a variable set to 0 or to nothing switches its option just the same.
bool present(const char* name) { return std::getenv(name) != nullptr; }

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using opencl::check;

// Kernel objects of a context; zero_words twice, for the two buffers it clears.
constexpr int kKernelCount = 29;
// The order must match enum Kernel below, because setUp and acquire create the kernels by index
// and the dispatches pick them by enum value. A new kernel goes into both lists at the same
// position and raises kKernelCount.
const char* const kKernelNames[kKernelCount] = {
    "idwt_h",     "idwt_v",     "sd_out",  "rs_h",   "rs_v", "fdwt_v",    "fdwt_h",  "sd_in",   "zero_words", "enc_prep",
    "enc_packet", "dec_packet", "cnr",     "copy16", "aexp_test", "zero_words", "idwt_v4", "fdwt_v4", "rs_tile", "cnr2", "enc_prep2", "rs_tile4", "idwt_rows",
    "enc_offsets", "enc_write", "dec_offsets", "dec_count", "dec_write", "rs_tile5"};
enum Kernel { kIdwtH, kIdwtV, kSdOut, kRsH, kRsV, kFdwtV, kFdwtH, kSdIn, kZero, kEncPrep, kEncPacket, kDecPacket,
              kCnr, kCopy16, kAexpTest, kZero2, kIdwtV4, kFdwtV4, kRsTile, kCnr2, kEncPrep2, kRsTile4, kIdwtRows,
              kEncOffsets, kEncWrite, kDecOffsets, kDecCount, kDecWrite, kRsTile5 };

constexpr size_t kScan = 256;           // work-group of the entropy kernels
constexpr size_t kHistWords = 2112;     // histogram words per precinct
constexpr int kSegmentInts = 32 * 7;    // segment table, room for 32 segments
constexpr int kMaxTaps = 64;            // resample weights per output

// Owns one reference to a memory object. Copying is forbidden because two destructors would
// release the same reference. bytes is 0 while there is no memory, so the size tests in
// prepareDecode and prepareEncode then allocate.
struct Buffer {
    cl_mem mem = nullptr;
    size_t bytes = 0;
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { reset(); }
    void reset() {
        if (mem) clReleaseMemObject(mem);
        mem = nullptr;
        bytes = 0;
    }
};

// The GPU buffers, tables, kernels and queue of one frame in flight; owned by one
// transcode at a time. Kernels are per context because their arguments are state;
// the queue is the context's own on a GPU (a frame never waits behind another's
// kernels), the device's one queue on a processor device.
struct Ctx {
    cl_command_queue queue = nullptr;
    cl_kernel k[kKernelCount] = {};
    Buffer I, H, F, KI, KW;
    // Capacities in elements, not bytes: int32 values of I, one scratch plane of I, 16-bit samples
    // of H, floats of F, and entries of the resample tables. acquire compares requests with them,
    // and the wavelet steps place their scratch planes from coeffCap and tmpCap, so those two must
    // describe the real allocation and not the size of the current frame.
    size_t coeffCap = 0, tmpCap = 0, hCap = 0, fCap = 0, kCap = 0;
    std::vector<int> kernelKey;
    int tx = 0, ty = 0;
    int tileRows = 0, tileRows32 = 0, tileRows64 = 0;  // most source rows any 16 (32, 64) output rows read
    int kwtOff = -1;                    // transposed column weights in KW, -1 when absent
    std::map<int, cl_kernel> rsKernels;  // specialised resample kernels by taps
    // Encode tables and buffers.
    Buffer ST, SOL, GT, Z4, QR, S, HS, cPB, encPkt;
    Buffer GO;  // data and sign positions of each group (separate-kernel encode)
    std::vector<uint8_t> encKey;
    // Groups in one precinct, as tico_enc_tables counts them; the per-group buffers hold this many
    // times the number of precincts.
    int gp = 0;
    size_t stageWords = 0;
    std::vector<int32_t> encPB, encQR;  // the encode plan's packet bits and Q, R for PB and QR
    // Decode tables and buffers.
    Buffer dST, dSOL, dG, dQR, dPB, CS, decPkt;
    Buffer dDP, dSP, dNZ;  // positions and non-zero counts of each group (separate-kernel decode)
    std::vector<uint8_t> decKey;
    int dgp = 0;
    // The decode plan's group counts, Q and R and packet bits for dG, dQR and dPB:
    // host memory, so the plan never waits for the device.
    std::vector<uint8_t> decCounts;
    std::vector<int32_t> decQR, decPB;
    Buffer CT;

    ~Ctx() {
        // The kernels and the queue go here; the Buffer members release their memory after this
        // body has run.
        for (cl_kernel kernel : k)
            if (kernel) clReleaseKernel(kernel);
        for (auto& [key, kernel] : rsKernels) clReleaseKernel(kernel);
        if (queue) clReleaseCommandQueue(queue);
    }
};

// This overload is preferred for a Buffer, so the kernel receives the cl_mem handle and not the
// bytes of the struct. The template below passes any other value with the size of its own type,
// which has to equal the size of the kernel's parameter.
void setArg(cl_kernel k, cl_uint i, const Buffer& b) { check(clSetKernelArg(k, i, sizeof(cl_mem), &b.mem), "argumento"); }
template <class T>
void setArg(cl_kernel k, cl_uint i, const T& v) {
    check(clSetKernelArg(k, i, sizeof(T), &v), "argumento");
}
template <class... A>
void setArgs(cl_kernel k, const A&... a) {
    // The comma fold runs from left to right, so the arguments are numbered in the order they are
    // written.
    cl_uint i = 0;
    (setArg(k, i++, a), ...);
}

// A range of a buffer mapped into the processor's address space for the length of a
// step: at once, or by a pass without blocking (usable once the pass has finished).
class Mapped {
public:
    Mapped(cl_command_queue q, const Buffer& b, cl_map_flags flags) : Mapped(q, b, flags, 0, b.bytes) {}
    Mapped(cl_command_queue q, const Buffer& b, cl_map_flags flags, size_t offset, size_t bytes)
        : q_(q), mem_(b.mem) {
        cl_int err = CL_SUCCESS;
        ptr_ = clEnqueueMapBuffer(q, b.mem, CL_TRUE, flags, offset, bytes, 0, nullptr, nullptr, &err);
        check(err, "mapear memória");
    }
    // A range some pass has mapped.
    Mapped(cl_command_queue q, cl_mem mem, void* ptr) : q_(q), mem_(mem), ptr_(ptr) {}
    ~Mapped() {
        if (ptr_) clEnqueueUnmapMemObject(q_, mem_, ptr_, 0, nullptr, nullptr);
    }
    // The source is left with a null pointer, so its destructor does not unmap the range a second
    // time.
    Mapped(Mapped&& other) noexcept : q_(other.q_), mem_(other.mem_), ptr_(std::exchange(other.ptr_, nullptr)) {}
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
    Mapped& operator=(Mapped&&) = delete;
    template <class T>
    T* as() const {
        return static_cast<T*>(ptr_);
    }
    // Unmaps with an error check, which the destructor cannot do without throwing. The pointer is
    // cleared first, so a failed call is not repeated by the destructor. Call it once, and before
    // a kernel uses the memory: OpenCL leaves the result undefined when a kernel runs on a range
    // still mapped for writing.
    void release() {
        void* p = ptr_;
        ptr_ = nullptr;
        check(clEnqueueUnmapMemObject(q_, mem_, p, 0, nullptr, nullptr), "libertar memória");
    }

private:
    cl_command_queue q_;
    cl_mem mem_;
    void* ptr_ = nullptr;
};

} // namespace

struct TicoGPU::Impl {
    opencl::Device* device = nullptr;
    cl_program program = nullptr;
    std::string buildOptions;

    // Guards the list only. A context taken from the list belongs to one transcode and is used
    // without a lock.
    std::mutex poolLock;
    std::vector<std::unique_ptr<Ctx>> pool;

    std::mutex profLock;
    Profile prof;
    std::map<std::string, double> stageTimes;

    bool exactDivision = false;  // the chroma kernels divide correctly rounded
    std::atomic<int> failAfter{0};
    // Largest work-group each kernel can run with on this device: kernels that need a
    // fixed group the device cannot give are left for their alternatives.
    size_t groupLimit[kKernelCount] = {};
    // A failed query in setUp leaves the limit at 0, so the kernel then fits no group size and the
    // callers take another path.
    bool fits(Kernel k, size_t items) const { return groupLimit[k] >= items; }

    void setUp();
    std::unique_ptr<Ctx> acquire(size_t coeff, size_t tmp, size_t samples, size_t inter, size_t tables);
    void give(std::unique_ptr<Ctx> c);
    void make(Buffer& b, size_t bytes, bool shared, const char* detail = nullptr);
    void prepareDecode(Ctx& c, const tico_header& hd, size_t len);
    void prepareEncode(Ctx& c, int32_t w, int32_t nprec, const tico_header& tpl);
    cl_kernel rsKernel(Ctx& c, int tx, int ty);
    std::atomic<int> failAllocAfter{0};
    // Makes the n-th call report a failure, once. From 3 the calls return false, false and true,
    // and the counter then rests at 0, where the answer stays false. When another thread gets in
    // between, compare_exchange_weak reloads n and the loop tries again, so each count is used up
    // by one caller.
    static bool countDown(std::atomic<int>& counter) {
        int n = counter.load();
        while (n > 0 && !counter.compare_exchange_weak(n, n - 1)) {
        }
        return n == 1;
    }
    bool submissionFails() { return countDown(failAfter); }
};

namespace {

// One submission of serial dispatches on a context's queue, waited for on the
// calling thread. With split stages every stage is waited for and timed on its own,
// and only what follows the last stage counts in the pass's times.
class Pass {
public:
    static constexpr const char* kTransfers = "transferências";

    Pass(TicoGPU::Impl& gpu, Ctx& c) : gpu_(gpu), c_(c), split_(TicoGPU::splitStages()) {}
    ~Pass() {
        // A failed pass still waits for what it submitted: the buffers stay in use until then.
        if (!events_.empty()) clWaitForEvents(1, &events_.back().second);
        for (const auto& e : events_) clReleaseEvent(e.second);
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    // A dispatch over gx × gy items, in work-groups of lx (entropy kernels) or of a
    // fixed tile, the grid rounded up to whole groups (kernels skip what lies
    // outside); one shape per kernel also spares drivers a compilation per size.
    // Empty grids are skipped.
    void run(Kernel k, const char* stage, size_t gx, size_t gy = 1, size_t lx = 0) {
        if (gx == 0 || gy == 0) return;
        // A grid of 1000 × 10 gets groups of 16 × 8 and grows to 1008 × 16; a row of 1000 items
        // gets groups of 128 and grows to 1024. An explicit lx is used whatever the device's
        // limit, so callers check fits() for the entropy kernels they choose.
        const size_t local[2] = {lx ? lx : gy > 1 ? size_t(16) : size_t(128), gy > 1 ? size_t(8) : size_t(1)};
        // A device that cannot run the fixed tile chooses its own groups over the exact grid.
        const bool tiled = lx || gpu_.fits(k, local[0] * local[1]);
        const size_t global[2] = {tiled ? (gx + local[0] - 1) / local[0] * local[0] : gx,
                                  tiled ? (gy + local[1] - 1) / local[1] * local[1] : gy};
        enqueue(stage, c_.k[k], gy > 1 ? 2 : 1, global, tiled ? local : nullptr);
    }

    // groups of lx × ly work-items, the third dimension numbering planes.
    void runGroups(cl_kernel k, const char* stage, size_t gx, size_t gy, size_t gz, size_t lx, size_t ly) {
        if (gx == 0 || gy == 0 || gz == 0) return;
        // The sizes arrive as numbers of groups and OpenCL wants work-items: 120 groups of 16
        // become 1920. The depth stays in single items, so no group spans two planes.
        const size_t local[3] = {lx, ly, 1}, global[3] = {gx * lx, gy * ly, gz};
        enqueue(stage, k, 3, global, local);
    }

    // Host memory into the start of a buffer, as the pass's next step and without
    // waiting: the memory must stay as it is until the pass has finished.
    void write(const Buffer& b, const void* from, size_t bytes) {
        submit(kTransfers, [&](cl_event* ev) {
            return clEnqueueWriteBuffer(c_.queue, b.mem, CL_FALSE, 0, bytes, from, 0, nullptr, ev);
        });
    }
    template <class T>
    void write(const Buffer& b, const std::vector<T>& from) {
        write(b, from.data(), from.size() * sizeof(T));
    }

    // A range of a buffer mapped as the pass's next step, without waiting: its memory
    // may be used once the pass has finished. One wait then covers the pass and the map.
    Mapped map(const Buffer& b, cl_map_flags flags, size_t offset, size_t bytes) {
        void* ptr = nullptr;
        submit(kTransfers, [&](cl_event* ev) {
            cl_int err = CL_SUCCESS;
            ptr = clEnqueueMapBuffer(c_.queue, b.mem, CL_FALSE, flags, offset, bytes, 0, nullptr, ev, &err);
            return err;
        });
        return Mapped(c_.queue, b.mem, ptr);
    }

    // The busy time is read while the events still exist, then they are released and the list is
    // cleared, which leaves the destructor nothing to wait for. With split stages endStage has
    // already waited for the last stage and moved stageFrom_ to the end, so both sums are 0 here.
    void finish() {
        endStage();
        const double wait = waitFrom(stageFrom_);
        const double busy = busyFrom(stageFrom_);
        for (const auto& e : events_) clReleaseEvent(e.second);
        events_.clear();
        stageFrom_ = 0;
        std::lock_guard<std::mutex> lock(gpu_.profLock);
        gpu_.prof.gpuWait += wait;
        gpu_.prof.gpuBusy += busy;
    }

private:
    // One command on the context's queue, its event kept (a test may make it fail).
    template <class Enqueue>
    void submit(const char* stage, Enqueue enqueue) {
        // A new stage name closes the previous stage. When stages are split, that waits for the
        // device before the next command is queued.
        if (!stage_.empty() && stage_ != stage) endStage();
        stage_ = stage;
        // The clock starts with the first command since the last stage boundary, so the wait time
        // also covers the submission of the later ones.
        if (events_.size() == stageFrom_) submitted_ = Clock::now();
        cl_event ev = nullptr;
        // The check comes before the event is stored. A refused command therefore leaves no event
        // behind, and the destructor waits only for those that were accepted.
        check(gpu_.submissionFails() ? CL_OUT_OF_RESOURCES : enqueue(&ev), "submissão");
        events_.emplace_back(stage, ev);
    }
    void enqueue(const char* stage, cl_kernel k, cl_uint dims, const size_t* global, const size_t* local) {
        submit(stage, [&](cl_event* ev) {
            return clEnqueueNDRangeKernel(c_.queue, k, dims, nullptr, global, local, 0, nullptr, ev);
        });
    }
    void endStage() {
        if (!split_ || stageFrom_ == events_.size()) return;
        waitFrom(stageFrom_);
        const double t = busyFrom(stageFrom_);
        stageFrom_ = events_.size();
        std::lock_guard<std::mutex> lock(gpu_.profLock);
        gpu_.stageTimes[stage_] += t;
    }
    // Waits for the dispatches from a on and checks that each completed; the wall
    // seconds since the first of them was submitted.
    double waitFrom(size_t a) {
        if (a >= events_.size()) return 0;
        // Waiting for the last event alone relies on the queue running its commands in order. The
        // loop then looks at each event, since a negative status is the error code of that
        // command.
        check(clWaitForEvents(1, &events_.back().second), "espera");
        for (size_t i = a; i < events_.size(); ++i) {
            cl_int status = CL_COMPLETE;
            check(clGetEventInfo(events_[i].second, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status, nullptr),
                  "estado");
            if (status < 0) check(status, "execução");
        }
        return secondsSince(submitted_);
    }
    // The device's own seconds of the dispatches from a on (other contexts' work on a
    // shared queue between them does not count).
    double busyFrom(size_t a) const {
        double seconds = 0;
        for (size_t i = a; i < events_.size(); ++i) {
            cl_ulong t0 = 0, t1 = 0;
            // A command without usable timestamps counts as 0 seconds, so the profile may be too
            // low but does not fail the frame.
            if (clGetEventProfilingInfo(events_[i].second, CL_PROFILING_COMMAND_START, sizeof t0, &t0, nullptr) ==
                    CL_SUCCESS &&
                clGetEventProfilingInfo(events_[i].second, CL_PROFILING_COMMAND_END, sizeof t1, &t1, nullptr) ==
                    CL_SUCCESS &&
                t1 > t0)
                seconds += double(t1 - t0) * 1e-9;
        }
        return seconds;
    }

    TicoGPU::Impl& gpu_;
    Ctx& c_;
    bool split_;
    std::string stage_;
    size_t stageFrom_ = 0;
    Clock::time_point submitted_;
    std::vector<std::pair<std::string, cl_event>> events_;
};

// The whole struct goes to the kernel by value, while the callers set only the fields that a
// kernel needs; starting from zero gives the others a defined value.
TicoTP tp() {
    TicoTP t;
    std::memset(&t, 0, sizeof t);
    return t;
}

// Inverse wavelet of the coefficients of (w, nprec) into four planes at hoff of H.
void encodeIDWT(const TicoGPU::Impl& gpu, Pass& pass, Ctx& c, int32_t w, int32_t nprec, int32_t hoff) {
    int64_t off[25];
    int32_t wd[8];
    tico_coeffs_layout(w, nprec, off, wd);
    const int32_t LF = int32_t(c.coeffCap), HF = int32_t(c.coeffCap + c.tmpCap);
    const int32_t ping = int32_t(c.coeffCap + 2 * c.tmpCap), pong = int32_t(c.coeffCap + 3 * c.tmpCap);
    const int32_t rows = 2 * nprec;
    const TicoGPU::Variants v = TicoGPU::variants();
    // The row kernel does the horizontal work of a plane in one dispatch with one group of 512
    // items per precinct, so it needs a device that allows such a group; it is used up to a width
    // of 3600. Otherwise the separate steps below run.
    const bool byRows = v.fused && v.idwtRows && w <= 3600 && gpu.fits(kIdwtRows, 512);
    for (int p = 0; p < 3; ++p) {
        if (byRows) {
            struct {
                int32_t v[20];
            } q{};
            // The first eight numbers are the band offsets of this plane, the next eight the band
            // widths, followed by the row width and the two output offsets.
            for (int b = 0; b < 8; ++b) {
                q.v[b] = int32_t(off[8 * p + b]);
                q.v[8 + b] = wd[b];
            }
            q.v[16] = w, q.v[17] = LF, q.v[18] = HF;
            setArgs(c.k[kIdwtRows], c.I, q);
            pass.run(kIdwtRows, "IDWT", 512 * size_t(nprec), 1, 512);
        }
        int32_t nl = wd[0];
        for (int i = 0; i < 5 && !byRows; ++i) {
            TicoTP t = tp();
            if (i == 0) {
                t.a_off = int32_t(off[8 * p]), t.a_stride = wd[0], t.a_shift = 4;
            } else {
                // The steps alternate so that none reads the plane it writes: step 0 writes ping,
                // 1 reads ping and writes pong, 2 goes back to ping, 3 to pong, and 4 reads pong
                // and writes LF.
                t.a_off = (i == 1 || i == 3) ? ping : pong, t.a_stride = w;
            }
            t.b_off = int32_t(off[8 * p + 1 + i]), t.b_stride = wd[1 + i], t.b_shift = 4;
            t.nl = nl, t.nh = wd[1 + i], t.rows = nprec;
            t.o_off = i == 4 ? LF : (i == 0 || i == 2) ? ping : pong, t.o_stride = w;
            setArgs(c.k[kIdwtH], c.I, t);
            pass.run(kIdwtH, "IDWT", size_t(t.nl), size_t(nprec));
            // The output of one step is the low input of the next, so its width grows by the band
            // just joined.
            nl += wd[1 + i];
        }
        if (!byRows) {
            TicoTP t = tp();
            t.a_off = int32_t(off[8 * p + 6]), t.a_stride = wd[6], t.a_shift = 4;
            t.b_off = int32_t(off[8 * p + 7]), t.b_stride = wd[7], t.b_shift = 4;
            t.nl = wd[6], t.nh = wd[7], t.rows = nprec, t.o_off = HF, t.o_stride = w;
            setArgs(c.k[kIdwtH], c.I, t);
            pass.run(kIdwtH, "IDWT", size_t(t.nl), size_t(nprec));
        }
        TicoTP v = tp();
        v.a_off = LF, v.b_off = HF, v.a_stride = v.o_stride = v.n = w, v.nl = v.nh = nprec;
        v.o_off = p * w * rows + hoff;
        // The V4 kernel is dispatched over a quarter of the rows, rounded up: 270 precincts give a
        // grid height of 68. The plain kernel gets one row of items per precinct.
        const Kernel vk = TicoGPU::variants().v19 ? kIdwtV4 : kIdwtV;
        setArgs(c.k[vk], c.I, c.H, v);
        pass.run(vk, "IDWT", size_t(w), vk == kIdwtV4 ? (size_t(nprec) + 3) / 4 : size_t(nprec));
    }
    TicoTP t = tp();
    t.a_off = int32_t(off[24]), t.o_off = 3 * w * rows + hoff, t.n = w, t.rows = rows;
    setArgs(c.k[kSdOut], c.I, c.H, t);
    pass.run(kSdOut, "IDWT", size_t(w), size_t(rows));
}

// Forward wavelet of four planes of w × 2 nprec at hoff of H into the coefficients.
void encodeFDWT(Pass& pass, Ctx& c, int32_t w, int32_t nprec, int32_t hoff) {
    int64_t off[25];
    int32_t wd[8];
    tico_coeffs_layout(w, nprec, off, wd);
    const int32_t LF = int32_t(c.coeffCap), HF = int32_t(c.coeffCap + c.tmpCap);
    const int32_t ping = int32_t(c.coeffCap + 2 * c.tmpCap), pong = int32_t(c.coeffCap + 3 * c.tmpCap);
    const int32_t rows = 2 * nprec;
    for (int p = 0; p < 3; ++p) {
        TicoTP v = tp();
        v.a_off = p * w * rows + hoff, v.a_stride = w, v.rows = rows, v.nl = v.nh = nprec, v.n = w;
        v.o_off = LF, v.o_stride = w, v.p_off = HF, v.p_stride = w;
        const Kernel vk = TicoGPU::variants().v19 ? kFdwtV4 : kFdwtV;
        setArgs(c.k[vk], c.I, c.H, v);
        pass.run(vk, "DWT", size_t(w), vk == kFdwtV4 ? (size_t(nprec) + 3) / 4 : size_t(nprec));
        // J is the width still to be split, and an odd width gives the extra sample to the low
        // side. With w = 4000 the low widths are 2000, 1000, 500, 250 and 125; a J of 125 would
        // split into 63 and 62.
        int32_t J = w;
        for (int level = 1; level <= 5; ++level) {
            TicoTP t = tp();
            t.a_off = level == 1 ? LF : (level == 2 || level == 4) ? ping : pong, t.a_stride = w;
            t.n = J, t.nl = J - J / 2, t.nh = J / 2, t.rows = nprec;
            // The high part of each level is final and goes straight to its band: levels 1 to 5
            // fill bands 5 down to 1.
            t.p_off = int32_t(off[8 * p + 6 - level]), t.p_stride = wd[6 - level];
            // The last low part is band 0 itself. flag is 1 just where the low output is a band of
            // the coefficients, here and in the split of HF, and 0 where it is a scratch plane for
            // the next level.
            if (level == 5) {
                t.o_off = int32_t(off[8 * p]), t.o_stride = wd[0], t.flag = 1;
            } else {
                t.o_off = (level == 1 || level == 3) ? ping : pong, t.o_stride = w;
            }
            setArgs(c.k[kFdwtH], c.I, t);
            pass.run(kFdwtH, "DWT", size_t(t.nl), size_t(nprec));
            J -= J / 2;
        }
        TicoTP t = tp();
        t.a_off = HF, t.a_stride = w, t.n = w, t.nl = w - w / 2, t.nh = w / 2, t.rows = nprec;
        t.o_off = int32_t(off[8 * p + 6]), t.o_stride = wd[6], t.flag = 1;
        t.p_off = int32_t(off[8 * p + 7]), t.p_stride = wd[7];
        setArgs(c.k[kFdwtH], c.I, t);
        pass.run(kFdwtH, "DWT", size_t(t.nl), size_t(nprec));
    }
    TicoTP t = tp();
    t.a_off = 3 * w * rows + hoff, t.o_off = int32_t(off[24]), t.n = w, t.rows = rows;
    setArgs(c.k[kSdIn], c.I, c.H, t);
    pass.run(kSdIn, "DWT", size_t(w), size_t(rows));
}

// Lanczos tables of the context for (w × rows → ow × orows), kept while the sizes stay.
void prepareResample(Ctx& c, int32_t w, int32_t rows, int32_t ow, int32_t orows) {
    const std::vector<int> key = {w, rows, ow, orows};
    // The tables live in the context, so frames of the same sizes that get the same context skip
    // this work. The key covers the four sizes, which are all the values the tables are made from.
    if (c.kernelKey == key) return;
    // Without output pointers the call only reports the number of taps, which is needed before the
    // weights can be placed.
    const int tx = tico_resample_kernel(w, ow, nullptr, nullptr), ty = tico_resample_kernel(rows, orows, nullptr, nullptr);
    // The kernels' weight tables stop at 64 taps; the processor takes larger factors.
    if (tx > kMaxTaps || ty > kMaxTaps) throw KQError::io("reamostragem: fator demasiado grande para o dispositivo");
    Mapped ki(c.queue, c.KI, CL_MAP_WRITE), kw(c.queue, c.KW, CL_MAP_WRITE);
    // KI holds the first source column of each output column, then the first source row of each
    // output row. KW holds ow × tx column weights, then orows × ty row weights. encodeResample
    // gives the kernels the start of the second parts as k_off = ow and w_off = ow × tx, so both
    // places must change together.
    tico_resample_kernel(w, ow, ki.as<int32_t>(), kw.as<float>());
    tico_resample_kernel(rows, orows, ki.as<int32_t>() + ow, kw.as<float>() + size_t(ow) * size_t(tx));
    const int32_t* first = ki.as<int32_t>() + ow;
    // Finds the most source rows that a tile of output rows reads, clamped to the picture. With ty
    // = 12 and first going from 0 to 30 within a tile, the tile reads rows 0 to 41, which is 42.
    // The tile kernels are chosen only when the result is at most 128.
    auto mostRows = [&](int32_t tile) {
        int32_t most = 0;
        for (int32_t a = 0; a < orows; a += tile) {
            const int32_t b = std::min(a + tile - 1, orows - 1);
            most = std::max(most, std::min(first[b] + ty - 1, rows - 1) - std::max(first[a], 0) + 1);
        }
        return most;
    };
    c.tileRows = mostRows(16);
    c.tileRows32 = mostRows(32);
    c.tileRows64 = mostRows(64);
    // The column weights again, transposed, when KW has room for them.
    const size_t f = size_t(ow) * size_t(tx) + size_t(orows) * size_t(ty);
    c.kwtOff = -1;
    // KW has 64 floats for each table entry. For 1920 × 1080 outputs with 12 taps each way, 36000
    // weights and another 23040 fit easily into 192000. At 64 taps each way with an exact capacity
    // the two tables fill the buffer; kwtOff then stays -1 and encodeResample passes over the
    // kernels that need the copy. Weight j of column x goes to f + j × ow + x.
    if (size_t(kMaxTaps) * c.kCap >= f + size_t(ow) * size_t(tx)) {
        float* weights = kw.as<float>();
        for (int32_t x = 0; x < ow; ++x)
            for (int j = 0; j < tx; ++j) weights[f + size_t(j) * size_t(ow) + size_t(x)] = weights[size_t(x) * tx + size_t(j)];
        c.kwtOff = int(f);
    }
    // Both tables are unmapped here, before the pass that reads them is queued.
    ki.release();
    kw.release();
    c.tx = tx;
    c.ty = ty;
    c.kernelKey = key;
}

// Resamples the four planes at the start of H into planes at offset d of H, using the tables that
// prepareResample left in the context. The choices go from the largest tile down, and each asks
// three things: whether the variant is on, whether the source rows of a tile fit, and whether the
// device allows the group.
void encodeResample(TicoGPU::Impl& gpu, Pass& pass, Ctx& c, int32_t w, int32_t rows, int32_t ow,
                    int32_t orows, int32_t d) {
    // Tiles of 32 × 32 outputs, or of 32 × 16, when their source rows fit the kernels'
    // local memory; the two-pass kernels otherwise.
    const TicoGPU::Variants v = TicoGPU::variants();
    TicoTP t = tp();
    t.a_off = 0, t.o_off = d, t.in_w = w, t.in_h = rows, t.out_w = ow, t.out_h = orows;
    t.taps = c.tx, t.n = c.ty, t.k_off = ow, t.w_off = ow * c.tx, t.p_off = c.kwtOff;
    // 16 × 64 outputs per group means 1024 work-items. A 1920 × 1080 picture takes 120 × 17 groups
    // for each of the four planes, the last row of groups reaching past the picture.
    if (v.fused && v.rsTile5 && c.tileRows64 <= 128 && c.kwtOff >= 0 && gpu.fits(kRsTile5, 16 * 64)) {
        setArgs(c.k[kRsTile5], c.H, c.KI, c.KW, t);
        pass.runGroups(c.k[kRsTile5], "reamostrar", (size_t(ow) + 15) / 16, (size_t(orows) + 63) / 64, 4, 16, 64);
        return;
    }
    if (v.fused && v.rsTile4 && c.tileRows32 <= 128 && c.kwtOff >= 0 && gpu.fits(kRsTile4, 32 * 32)) {
        // The specialised kernel takes the same arguments as the generic one, so a null result
        // only changes which kernel runs.
        cl_kernel k = v.rsSpecial ? gpu.rsKernel(c, c.tx, c.ty) : nullptr;
        setArgs(k ? k : c.k[kRsTile4], c.H, c.KI, c.KW, t);
        pass.runGroups(k ? k : c.k[kRsTile4], "reamostrar", (size_t(ow) + 31) / 32, (size_t(orows) + 31) / 32, 4, 32,
                       32);
        return;
    }
    if (v.fused && c.tileRows <= 128 && gpu.fits(kRsTile, 32 * 16)) {
        setArgs(c.k[kRsTile], c.H, c.KI, c.KW, t);
        pass.runGroups(c.k[kRsTile], "reamostrar", (size_t(ow) + 31) / 32, (size_t(orows) + 15) / 16, 4, 32, 16);
        return;
    }
    // Each plane is scaled horizontally into F and from there vertically into H. F has room for
    // one plane, so the vertical pass of a plane must be queued before the horizontal pass of the
    // next.
    for (int z = 0; z < 4; ++z) {
        TicoTP h = tp();
        h.a_off = z * w * rows, h.in_w = w, h.in_h = rows, h.out_w = ow, h.taps = c.tx;
        setArgs(c.k[kRsH], c.H, c.F, c.KI, c.KW, h);
        pass.run(kRsH, "reamostrar", size_t(ow), size_t(rows));
        TicoTP v = tp();
        v.o_off = d + z * ow * orows, v.in_w = w, v.in_h = rows, v.out_w = ow, v.out_h = orows;
        v.k_off = ow, v.w_off = ow * c.tx, v.taps = c.ty;
        setArgs(c.k[kRsV], c.F, c.H, c.KI, c.KW, v);
        pass.run(kRsV, "reamostrar", size_t(ow), size_t(orows));
    }
}

// Gathers what the encode plan reads: GT, Z4 and the histograms HS. It runs after encodeFDWT in
// the same pass, since it reads the coefficients that step writes.
void encodePrep(const TicoGPU::Impl& gpu, Pass& pass, Ctx& c, int32_t nprec, int32_t qpih) {
    TicoTP t = tp();
    t.n = c.gp, t.rows = nprec, t.flag = qpih;
    const TicoGPU::Variants v = TicoGPU::variants();
    if (v.fused && v.v19 && gpu.fits(kEncPrep2, kScan)) {
        setArgs(c.k[kEncPrep2], c.I, t, c.ST, c.SOL, c.GT, c.Z4, c.HS, c.encPkt);
        pass.run(kEncPrep2, "cod: preparar", kScan * 8 * size_t(nprec), 1, kScan);
        return;
    }
    // HS still holds the last frame's counts when the context comes from the pool, so the separate
    // path clears it before counting. 270 precincts are 570240 words.
    const int32_t words = int32_t(size_t(nprec) * kHistWords);
    setArgs(c.k[kZero], c.HS, words);
    pass.run(kZero, "cod: preparar", size_t(words));
    setArgs(c.k[kEncPrep], c.I, t, c.ST, c.SOL, c.GT, c.Z4, c.HS);
    pass.run(kEncPrep, "cod: preparar", size_t(c.gp), size_t(nprec));
}

// Data and sign bits into the staging area: one kernel per (precinct, packet), or the
// positions first and then the bits group by group.
void encodeWrite(Pass& pass, Ctx& c, int32_t nprec, int32_t qpih) {
    const char* stage = "cod: dados+sinais";
    const int32_t words = int32_t(c.stageWords);
    TicoTP t = tp();
    t.n = c.gp, t.rows = nprec, t.flag = qpih;
    // kEncOffsets fills GO, and kEncWrite needs those positions, so the two dispatches must keep
    // this order. The fused kernel takes the packet table and does without GO.
    if (!TicoGPU::variants().fused) {
        setArgs(c.k[kEncOffsets], t, c.ST, c.SOL, c.GT, c.Z4, c.QR, c.GO, c.cPB, c.encPkt);
        pass.run(kEncOffsets, stage, kScan * 8 * size_t(nprec), 1, kScan);
    }
    // The staging area is cleared for both paths, because a pooled context still holds the
    // previous frame's bits.
    setArgs(c.k[kZero2], c.S, words);
    pass.run(kZero2, stage, size_t(words));
    if (!TicoGPU::variants().fused) {
        setArgs(c.k[kEncWrite], c.I, t, c.ST, c.SOL, c.GT, c.QR, c.S, c.GO);
        pass.run(kEncWrite, stage, size_t(c.gp), size_t(nprec));
        return;
    }
    // The grid has eight groups of kScan items for each precinct, one group per packet.
    setArgs(c.k[kEncPacket], c.I, t, c.ST, c.SOL, c.GT, c.Z4, c.QR, c.S, c.cPB, c.encPkt);
    pass.run(kEncPacket, stage, kScan * 8 * size_t(nprec), 1, kScan);
}

// The data and sign bits of a codestream of len bytes in CS (bits past its end read as 0).
void encodeDecAll(Pass& pass, Ctx& c, int32_t nprec, int32_t qpih, size_t len) {
    const char* stage = "desc: dados+sinais";
    TicoTP t = tp();
    // The taps field carries the length of the codestream here.
    t.n = c.dgp, t.rows = nprec, t.flag = qpih, t.taps = int32_t(len);
    if (TicoGPU::variants().fused) {
        setArgs(c.k[kDecPacket], c.I, t, c.dST, c.dSOL, c.dG, c.dQR, c.CS, c.dPB, c.decPkt);
        pass.run(kDecPacket, stage, kScan * 8 * size_t(nprec), 1, kScan);
        return;
    }
    TicoTP phase = t;
    // The position of a group's signs depends on how many non-zero values precede it, so the
    // offsets are made in two rounds. Round 0 finds the data positions, kDecCount reads the data
    // there and counts the non-zero values, and round 1 turns the counts into sign positions.
    // kDecWrite needs both.
    for (int32_t flag : {0, 1}) {
        phase.flag = flag;
        setArgs(c.k[kDecOffsets], phase, c.dST, c.dSOL, c.dG, c.dQR, c.dDP, c.dSP, c.dNZ, c.dPB, c.decPkt);
        pass.run(kDecOffsets, stage, kScan * 8 * size_t(nprec), 1, kScan);
        if (flag == 0) {
            setArgs(c.k[kDecCount], t, c.dST, c.dSOL, c.dG, c.dQR, c.CS, c.dDP, c.dNZ);
            pass.run(kDecCount, stage, size_t(c.dgp), size_t(nprec));
        }
    }
    setArgs(c.k[kDecWrite], c.I, t, c.dST, c.dSOL, c.dG, c.dQR, c.CS, c.dDP, c.dSP);
    pass.run(kDecWrite, stage, size_t(c.dgp), size_t(nprec));
}

// Four planes of w × rows at the start of a mapped range of H.
tico_planes planesAt(const Mapped& h, int32_t w, int32_t rows) {
    tico_planes p{w, rows, {}};
    for (size_t k = 0; k < 4; ++k) p.p[k] = h.as<uint16_t>() + k * size_t(w) * size_t(rows);
    return p;
}

} // namespace

void TicoGPU::Impl::make(Buffer& b, size_t bytes, bool shared, const char* detail) {
    // The old memory is released before the new is requested, so the two never have to fit
    // together. After a failure the buffer is empty with a size of 0, and the next prepare call
    // allocates again.
    b.reset();
    // OpenCL refuses a buffer of size 0, which a request such as F without resampling would
    // otherwise be.
    bytes = std::max<size_t>(bytes, 16);
    cl_int err = CL_SUCCESS;
    b.mem = Impl::countDown(failAllocAfter)
                ? nullptr
                : clCreateBuffer(device->context(), CL_MEM_READ_WRITE | (shared ? CL_MEM_ALLOC_HOST_PTR : 0), bytes,
                                 nullptr, &err);
    // An allocation failed on purpose leaves err at CL_SUCCESS, hence the second test.
    if (err != CL_SUCCESS || !b.mem) {
        b.mem = nullptr;
        throw KQError::io(detail ? detail : "memória da GPU (" + std::to_string(bytes / 1048576) + " MB)");
    }
    b.bytes = bytes;
}

void TicoGPU::Impl::setUp() {
    device = &opencl::device();
    if (!opencl::transcoderMayUse(*device))
        throw KQError::unavailable("o único dispositivo OpenCL é de processador (KQ_GPU_ALLOW_CPU=1 para o usar)");
    const cl_device_id id = device->id();
    // Exact single-precision division where the device offers it; fast math only on request.
    cl_device_fp_config fp = 0;
    // If the query fails, fp stays 0 and the device counts as one without exact division.
    clGetDeviceInfo(id, CL_DEVICE_SINGLE_FP_CONFIG, sizeof fp, &fp, nullptr);
    std::string options = "-cl-std=CL1.2";
    size_t extSize = 0;
    clGetDeviceInfo(id, CL_DEVICE_EXTENSIONS, 0, nullptr, &extSize);
    std::string extensions(extSize, '\0');
    clGetDeviceInfo(id, CL_DEVICE_EXTENSIONS, extSize, extensions.data(), nullptr);
    exactDivision = true;
    // Three cases in order of preference: the device rounds single-precision division correctly,
    // the kernels divide in double precision, or neither. In the last case exactDivision is false
    // and chromaHere() keeps the chroma filter off this device.
    if (fp & CL_FP_CORRECTLY_ROUNDED_DIVIDE_SQRT)
        options += " -cl-fp32-correctly-rounded-divide-sqrt";
    else if (extensions.find("cl_khr_fp64") != std::string::npos)
        options += " -DTG_DIV_DOUBLE";
    else
        exactDivision = false;
    if (present("KQ_FASTMATH")) options += " -cl-fast-relaxed-math";
    // Kept for rsKernel, so that specialised kernels are compiled with the same arithmetic options
    // as the generic ones.
    buildOptions = options;
    program = device->program(ticoKernelSource(), options, "TicoRAW");
    cl_int err = CL_SUCCESS;
    // Each kernel is created once to prove that it exists and to read its group limit, then
    // released: the contexts create their own in acquire. A name absent from the program ends the
    // set-up with an error.
    for (int i = 0; i < kKernelCount; ++i) {
        cl_kernel k = clCreateKernel(program, kKernelNames[i], &err);
        if (err != CL_SUCCESS) throw KQError::notFound(std::string("kernel ") + kKernelNames[i]);
        groupLimit[i] = 0;
        clGetKernelWorkGroupInfo(k, id, CL_KERNEL_WORK_GROUP_SIZE, sizeof groupLimit[i], &groupLimit[i], nullptr);
        clReleaseKernel(k);
    }
}

// Returns the first pooled context whose five capacities are all large enough, or builds a new
// one. The entropy buffers take no part in the choice, because prepareDecode and prepareEncode
// enlarge them as needed.
std::unique_ptr<Ctx> TicoGPU::Impl::acquire(size_t coeff, size_t tmp, size_t samples, size_t inter, size_t tables) {
    {
        std::lock_guard<std::mutex> lock(poolLock);
        for (auto it = pool.begin(); it != pool.end(); ++it) {
            Ctx& c = **it;
            if (c.coeffCap >= coeff && c.tmpCap >= tmp && c.hCap >= samples && c.fCap >= inter && c.kCap >= tables) {
                // The context leaves the list while the lock is held, so two transcodes cannot get
                // the same one. The lock ends with this block, and the slow creation below does
                // not hold up other threads.
                std::unique_ptr<Ctx> found = std::move(*it);
                pool.erase(it);
                return found;
            }
        }
    }
    auto c = std::make_unique<Ctx>();
    c->queue = device->queue();
    cl_int err = CL_SUCCESS;
    for (int i = 0; i < kKernelCount; ++i) {
        c->k[i] = clCreateKernel(program, kKernelNames[i], &err);
        check(err, "kernel");
    }
    c->coeffCap = coeff, c->tmpCap = tmp, c->hCap = samples, c->fCap = inter, c->kCap = tables;
    // Four scratch planes follow the coefficients: LF, HF, ping and pong of the wavelet steps.
    make(c->I, (coeff + 4 * tmp) * sizeof(int32_t), true);
    make(c->H, samples * sizeof(uint16_t), true);
    make(c->F, inter * sizeof(float), false);
    make(c->KI, tables * sizeof(int32_t), true);
    make(c->KW, size_t(kMaxTaps) * tables * sizeof(float), true);
    return c;
}

void TicoGPU::Impl::give(std::unique_ptr<Ctx> c) {
    std::lock_guard<std::mutex> lock(poolLock);
    pool.push_back(std::move(c));
}

namespace {

// The key of entropy tables: the layout and the weight table.
std::vector<uint8_t> tableKey(int32_t w, int32_t nprec, const tico_header& hd) {
    std::vector<uint8_t> key(8 + sizeof hd.wgt);
    std::memcpy(key.data(), &w, 4);
    std::memcpy(key.data() + 4, &nprec, 4);
    std::memcpy(key.data() + 8, hd.wgt, sizeof hd.wgt);
    return key;
}

// Fills a segment table, group map and packet table for (w, nprec, weights).
void fillTables(cl_command_queue q, const Buffer& st, const Buffer& sol, const Buffer& pkt, int32_t w, int32_t nprec,
                const tico_header& hd) {
    Mapped s(q, st, CL_MAP_WRITE), g(q, sol, CL_MAP_WRITE), p(q, pkt, CL_MAP_WRITE);
    // Zeroed first, since the table has room for 32 segments and a layout may fill fewer of them.
    std::memset(s.as<int32_t>(), 0, st.bytes);
    tico_enc_tables(w, nprec, &hd, s.as<int32_t>(), g.as<int16_t>());
    tico_enc_packets(w, p.as<int32_t>());
    s.release();
    g.release();
    p.release();
}

} // namespace

void TicoGPU::Impl::prepareDecode(Ctx& c, const tico_header& hd, size_t len) {
    const int32_t w = hd.w, nprec = hd.nprec;
    const std::vector<uint8_t> key = tableKey(w, nprec, hd);
    if (key != c.decKey) {
        const char* mem = "memória da GPU";
        // The key is emptied before anything is replaced and set again at the very end. If an
        // allocation or a mapping throws in between, the next frame finds no match and rebuilds
        // the tables instead of using half of them.
        c.decKey.clear();
        // With null pointers the call returns just the number of groups per precinct, which sizes
        // the buffers.
        const int gp = tico_enc_tables(w, nprec, &hd, nullptr, nullptr);
        const size_t groups = size_t(gp) * size_t(nprec);
        make(c.dST, kSegmentInts * sizeof(int32_t), true, mem);
        make(c.dSOL, size_t(gp) * sizeof(int16_t), true, mem);
        make(c.decPkt, 16 * sizeof(int32_t), true, mem);
        // The per-group and per-precinct buffers only grow, so changing back to a smaller layout
        // costs no allocation. Each of the size tests must match the element size its kernel uses:
        // one byte per group here, four for the positions.
        if (c.dG.bytes < groups) make(c.dG, groups, false, mem);
        if (c.dQR.bytes < 2 * size_t(nprec) * 4) make(c.dQR, 2 * size_t(nprec) * 4, false, mem);
        if (c.dPB.bytes < 16 * size_t(nprec) * 4) make(c.dPB, 16 * size_t(nprec) * 4, false, mem);
        c.decCounts.resize(groups);
        c.decQR.resize(2 * size_t(nprec));
        c.decPB.resize(16 * size_t(nprec));
        if (c.dDP.bytes < groups * 4) make(c.dDP, groups * 4, false, mem);
        if (c.dSP.bytes < groups * 4) make(c.dSP, groups * 4, false, mem);
        if (c.dNZ.bytes < groups) make(c.dNZ, groups, false, mem);
        fillTables(c.queue, c.dST, c.dSOL, c.decPkt, w, nprec, hd);
        c.dgp = gp;
        c.decKey = key;
    }
    // This stands outside the key test because the length changes from frame to frame. A quarter
    // more is reserved: 1000000 bytes give a buffer of 1250064, so a somewhat longer frame after
    // it needs no new one.
    if (c.CS.bytes < len) make(c.CS, len + len / 4 + 64, false, "memória da GPU");
}

void TicoGPU::Impl::prepareEncode(Ctx& c, int32_t w, int32_t nprec, const tico_header& tpl) {
    const std::vector<uint8_t> key = tableKey(w, nprec, tpl);
    if (key == c.encKey) return;
    const char* mem = "memória da GPU";
    c.encKey.clear();
    const int gp = tico_enc_tables(w, nprec, &tpl, nullptr, nullptr);
    const size_t groups = size_t(gp) * size_t(nprec);
    // Rounded up to whole words because encodeWrite clears the area word by word. 270 precincts of
    // 1001 bytes are 270270 bytes and become 270272, or 67568 words.
    const size_t stage = (size_t(nprec) * size_t(tico_enc_stage_per_prec(w)) + 3) / 4 * 4;
    make(c.ST, kSegmentInts * sizeof(int32_t), true, mem);
    make(c.SOL, size_t(gp) * sizeof(int16_t), true, mem);
    make(c.encPkt, 16 * sizeof(int32_t), true, mem);
    if (c.GT.bytes < groups) make(c.GT, groups, true, mem);
    if (c.Z4.bytes < groups * 4) make(c.Z4, groups * 4, true, mem);
    if (c.QR.bytes < 2 * size_t(nprec) * 4) make(c.QR, 2 * size_t(nprec) * 4, false, mem);
    if (c.S.bytes < stage) make(c.S, stage, true, mem);
    if (c.HS.bytes < size_t(nprec) * kHistWords * 4) make(c.HS, size_t(nprec) * kHistWords * 4, true, mem);
    if (c.cPB.bytes < 16 * size_t(nprec) * 4) make(c.cPB, 16 * size_t(nprec) * 4, false, mem);
    c.encPB.resize(16 * size_t(nprec));
    c.encQR.resize(2 * size_t(nprec));
    if (c.GO.bytes < groups * 8) make(c.GO, groups * 8, false, mem);
    fillTables(c.queue, c.ST, c.SOL, c.encPkt, w, nprec, tpl);
    c.gp = gp;
    c.stageWords = stage / 4;
    c.encKey = key;
}

// The resample kernel compiled for (tx, ty), for this context; null when it cannot be
// had (the generic kernel serves then). A failed compilation is not kept, so the next
// call tries again.
cl_kernel TicoGPU::Impl::rsKernel(Ctx& c, int tx, int ty) {
    // Both tap counts are at most 64 after prepareResample, so the number is unique: 12 and 8 give
    // 12008.
    const int key = tx * 1000 + ty;
    if (auto it = c.rsKernels.find(key); it != c.rsKernels.end()) return it->second;
    cl_program special = nullptr;
    try {
        special = device->program(ticoResampleSource(tx, ty), buildOptions, "reamostragem");
    } catch (const KQError&) {
        // A failed build only costs speed, so it does not end the frame.
        return nullptr;
    }
    cl_int err = CL_SUCCESS;
    cl_kernel k = clCreateKernel(special, "rs_tile4s", &err);
    if (err != CL_SUCCESS) return nullptr;
    size_t limit = 0;
    clGetKernelWorkGroupInfo(k, device->id(), CL_KERNEL_WORK_GROUP_SIZE, sizeof limit, &limit, nullptr);
    // encodeResample dispatches this kernel in groups of 32 × 32, so one that allows fewer than
    // 1024 work-items is given up here.
    if (limit < 32 * 32) {
        clReleaseKernel(k);
        return nullptr;
    }
    // The context owns the kernel from here on and releases it in its destructor, so callers must
    // not.
    c.rsKernels[key] = k;
    return k;
}

TicoGPU::TicoGPU() : impl_(std::make_unique<Impl>()) { impl_->setUp(); }

TicoGPU::~TicoGPU() = default;

// Transcodes one frame into out and returns the length the encoder reports. beforeResample sees
// the planes at their original size, before the chroma filter; afterResample sees them at the
// output size. Each hook runs on the calling thread with the planes mapped, and each needs a pass
// of its own after it.
uint64_t TicoGPU::transcode(const uint8_t* cs, size_t len, const tico_header& hd, int32_t outW, int32_t outRows,
                            const tico_header& tpl, const tico_rc& rc, uint8_t* out, size_t cap, int32_t threads,
                            const PlaneHook& beforeResample, int32_t chroma, const PlaneHook& afterResample) {
    Impl& g = *impl_;
    const int32_t w = hd.w, nprec = hd.nprec, rows = 2 * nprec;
    // An odd number of output rows loses its last one: 1081 gives 540 precincts and 1080 rows.
    const int32_t onprec = outRows / 2, orows = 2 * onprec, ow = outW;
    if (w <= 0 || nprec <= 0 || ow <= 0 || onprec <= 0) throw KQError::invalid("tamanho do plano");
    const bool resample = w != ow || rows != orows;
    const size_t inSamples = 4 * size_t(w) * size_t(rows), outSamples = 4 * size_t(ow) * size_t(orows);
    // Plane offsets travel to the kernels as int32, so the total is held to a quarter of that
    // range, about 536 million samples. Two frames of four 8000 × 4500 planes are 288 million and
    // pass.
    if (inSamples + outSamples > size_t(INT32_MAX) / 4) throw KQError::invalid("tamanho do plano");
    // The output planes lie behind the input planes in H. Without resampling there is one set
    // only, and the forward wavelet reads the planes the inverse wavelet wrote.
    const int32_t d = resample ? int32_t(inSamples) : 0;

    std::unique_ptr<Ctx> owned = g.acquire(
        size_t(std::max(tico_coeffs_layout(w, nprec, nullptr, nullptr), tico_coeffs_layout(ow, onprec, nullptr, nullptr))),
        std::max(size_t(w) * size_t(nprec), size_t(ow) * size_t(onprec)), inSamples + (resample ? outSamples : 0),
        resample ? size_t(ow) * size_t(rows) : 0, size_t(ow) + size_t(orows));
    // The context goes back to the pool on every path.
    struct Return {
        Impl& g;
        std::unique_ptr<Ctx>& c;
        // Runs on an exception as well. The mappings and passes are declared later and so are
        // destroyed earlier: ranges are unmapped and submitted work is waited for before another
        // transcode can pick up this context.
        ~Return() { g.give(std::move(c)); }
    } giveBack{g, owned};
    Ctx& c = *owned;

    // Entropy decode: the plan on the processor, the bits on the GPU; the processor
    // decoder when the switch is off or the plan fails. The plan reads the caller's
    // codestream and fills the context's host memory, so it never waits for the
    // device; the first pass copies both over.
    auto t0 = Clock::now();
    bool gpuDecode = false;
    if (decodeOnGPU() && g.fits(kDecPacket, kScan)) {
        g.prepareDecode(c, hd, len);
        tico_decplan* plan = tico_decplan_run(cs, len, &hd, c.decCounts.data(), nullptr, c.decQR.data(),
                                              c.decPB.data(), threads);
        // Either no plan or a plan with an error selects the processor decoder. The state is read
        // before the plan is freed.
        gpuDecode = plan && tico_decplan_error(plan) == 0;
        tico_decplan_free(plan);
    }
    if (!gpuDecode) {
        // The processor decoder writes straight into the start of I, where the inverse wavelet
        // expects the coefficients, so both ways of decoding continue alike.
        Mapped coeffs(c.queue, c.I, CL_MAP_WRITE, 0, size_t(tico_coeffs_layout(w, nprec, nullptr, nullptr)) * 4);
        tico_coeffs* set = tico_coeffs_wrap(coeffs.as<int32_t>(), w, nprec);
        if (!set) throw KQError::io("memória");
        const int32_t r = tico_decode_coeffs(cs, len, &hd, set, threads);
        tico_coeffs_unwrap(set);
        // The range is unmapped before the result is examined, so a bad codestream leaves the
        // context ready for its next use.
        coeffs.release();
        if (r != 0) throw KQError::invalid("descodificação TicoRAW (" + std::to_string(r) + ")");
    }
    // With GPU decoding this covers the preparation and the plan only; the kernels' time appears
    // in the profile's GPU figures.
    const double decodeTime = secondsSince(t0);

    const bool gpuEncode = encodeOnGPU() && g.fits(kEncPacket, kScan);
    // Must come before groups is computed below, because it sets c.gp. The output size and the
    // template's weights count here, not those of the input.
    if (gpuEncode) g.prepareEncode(c, ow, onprec, tpl);
    if (resample) prepareResample(c, w, rows, ow, orows);

    // The passes: decode to planes, the hooks and chroma filter between, planes to
    // coefficients and the encode preparation. What the processor reads next (a hook's
    // planes, the encode plan's inputs) each pass maps as its last step, so one wait
    // on the queue covers both.
    std::optional<Mapped> planes;  // a hook's planes
    std::optional<Mapped> counts, limits, histograms;  // the encode plan's inputs
    const size_t groups = size_t(c.gp) * size_t(onprec);
    auto forward = [&](Pass& pass) {
        encodeFDWT(pass, c, ow, onprec, d);
        if (!gpuEncode) return;
        encodePrep(g, pass, c, onprec, tpl.qpih);
        counts.emplace(pass.map(c.GT, CL_MAP_READ, 0, groups));
        limits.emplace(pass.map(c.Z4, CL_MAP_READ, 0, groups * 4));
        histograms.emplace(pass.map(c.HS, CL_MAP_READ, 0, size_t(onprec) * kHistWords * 4));
    };
    auto resampleAndForward = [&](Pass& pass) {
        // With an afterResample hook the pass ends after the resampling and maps the output
        // planes; the forward part then waits for the third pass. The offset and length are
        // doubled because a sample has two bytes.
        if (resample) encodeResample(g, pass, c, w, rows, ow, orows, d);
        if (afterResample)
            planes.emplace(pass.map(c.H, CL_MAP_READ | CL_MAP_WRITE, size_t(d) * 2, outSamples * 2));
        else
            forward(pass);
    };
    // The chroma filter alone also splits the work, since its parameters are measured on the
    // processor from the decoded planes.
    const bool split = beforeResample || chroma > 0;
    {
        Pass pass(g, c);
        if (gpuDecode) {
            // These copies do not wait, so cs and the three vectors must stay unchanged until
            // finish() returns.
            pass.write(c.CS, cs, len);
            pass.write(c.dG, c.decCounts);
            pass.write(c.dQR, c.decQR);
            pass.write(c.dPB, c.decPB);
            encodeDecAll(pass, c, nprec, hd.qpih, len);
        }
        encodeIDWT(g, pass, c, w, nprec, 0);
        if (split)
            planes.emplace(pass.map(c.H, CL_MAP_READ | CL_MAP_WRITE, 0, inSamples * 2));
        else
            resampleAndForward(pass);
        // Only after this wait may the processor touch the ranges mapped above.
        pass.finish();
    }
    if (split) {
        float params[5] = {};
        tico_planes in = planesAt(*planes, w, rows);
        if (beforeResample) beforeResample(&in);
        // Measured after the hook, so the parameters fit the planes as the hook left them. Any
        // result other than 1 leaves the filter out.
        const bool filter = chroma >= 1 && tico_chroma_params(&in, chroma, params) == 1;
        // The planes must be unmapped before the second pass lets kernels work on H.
        planes->release();
        planes.reset();
        if (filter && c.CT.bytes < 4 * size_t(w) * size_t(rows))
            g.make(c.CT, 4 * size_t(w) * size_t(rows), false, "memória da GPU (Chroma NR)");
        Pass second(g, c);
        if (filter) {
            const int32_t plane = w * rows;
            // Planes 1 and 2 are filtered from H into CT, and kCopy16 then moves both back
            // together. With 100 samples per plane, samples 100 to 299 of H go to 0 to 199 of CT
            // and return to 100. Planes 0 and 3 stay as they are. The copy must follow both
            // filters.
            for (int k = 1; k <= 2; ++k) {
                const TicoCNRP q{w, rows, int32_t(params[4]), 2, 0, k * plane, (k - 1) * plane, 0,
                                 params[2 * (k - 1)], params[2 * (k - 1) + 1]};
                // The tile kernel serves only while R is at most 6 and the device allows 256
                // work-items per group; the other kernel has neither condition.
                if (variants().cnrTiles && q.R <= 6 && g.fits(kCnr2, 16 * 16)) {
                    setArgs(c.k[kCnr2], c.H, c.CT, q);
                    second.runGroups(c.k[kCnr2], "chroma NR", (size_t(w) + 15) / 16, (size_t(rows) + 15) / 16, 1, 16,
                                     16);
                } else {
                    setArgs(c.k[kCnr], c.H, c.CT, q);
                    second.run(kCnr, "chroma NR", size_t(w), size_t(rows));
                }
            }
            setArgs(c.k[kCopy16], c.CT, c.H, 2 * plane, plane);
            second.run(kCopy16, "chroma NR", 2 * size_t(plane));
        }
        resampleAndForward(second);
        second.finish();
    }
    if (afterResample) {
        tico_planes outPlanes = planesAt(*planes, ow, orows);
        afterResample(&outPlanes);
        // Unmapped before the third pass runs the forward wavelet on the planes the hook has
        // changed.
        planes->release();
        Pass pass(g, c);
        forward(pass);
        pass.finish();
    }

    // Entropy encode: the plan on the processor, the bits on the GPU, assembly on the
    // processor; the processor encoder on the same coefficients when that fails.
    t0 = Clock::now();
    uint64_t n = 0;
    if (gpuEncode) {
        // Reads the three ranges mapped by the last pass and fills encPB and encQR, which are
        // uploaded just below.
        tico_encplan* plan = tico_encplan_run(ow, onprec, &tpl, &rc, counts->as<uint8_t>(), limits->as<uint32_t>(),
                                              histograms->as<uint32_t>(), nullptr, c.encPB.data(), c.encQR.data(),
                                              threads);
        // Declared outside the try block because the assembly below still reads the mapped bits.
        std::optional<Mapped> staging;
        try {
            counts->release();
            limits->release();
            histograms->release();
            // When the plan did not succeed, no pass runs and staging stays empty;
            // tico_encplan_finish then gets a null pointer.
            if (tico_encplan_ok(plan)) {
                Pass pass(g, c);
                pass.write(c.cPB, c.encPB);
                pass.write(c.QR, c.encQR);
                encodeWrite(pass, c, onprec, tpl.qpih);
                staging.emplace(pass.map(c.S, CL_MAP_READ, 0, c.stageWords * 4));
                pass.finish();
            }
        } catch (...) {
            // The plan is ended on the error path too, without output, before the exception goes
            // on. On the other path the call below does it.
            tico_encplan_finish(plan, nullptr, nullptr, 0);
            throw;
        }
        n = tico_encplan_finish(plan, staging ? staging->as<uint8_t>() : nullptr, out, cap);
        if (staging) staging->release();
    }
    if (n == 0) {
        Mapped coeffs(c.queue, c.I, CL_MAP_READ, 0, size_t(tico_coeffs_layout(ow, onprec, nullptr, nullptr)) * 4);
        tico_coeffs* set = tico_coeffs_wrap(coeffs.as<int32_t>(), ow, onprec);
        if (!set) throw KQError::io("memória");
        n = tico_encode_coeffs(set, &tpl, &rc, out, cap, threads);
        tico_coeffs_unwrap(set);
        coeffs.release();
    }
    const double encodeTime = secondsSince(t0);
    // The figures are added only for a frame that got this far; one that throws earlier does not
    // count in frames.
    std::lock_guard<std::mutex> lock(g.profLock);
    g.prof.frames += 1;
    g.prof.decode += decodeTime;
    g.prof.encode += encodeTime;
    return n;
}

// On a GPU, a wish for at least as many frames as processors is raised to five thirds of them: 8
// wanted on 8 processors become 13. Memory then limits it: half of 16 GB at 1 GB per frame allows
// 8. A processor device gets at most 2. The result is at least 1, and a frame size of 0 means no
// memory limit.
int TicoGPU::framesInFlight(int wanted, int processors, bool processorDevice, uint64_t frameBytes,
                            uint64_t deviceBytes) {
    int frames = std::max(wanted, 1);
    if (processorDevice)
        frames = std::min(frames, 2);
    else if (frames >= processors)
        frames = std::max(frames, 5 * processors / 3);
    const uint64_t fit = frameBytes ? deviceBytes / 2 / frameBytes : uint64_t(frames);
    return int(std::clamp<uint64_t>(fit, 1, uint64_t(frames)));
}

int TicoGPU::framesInFlight(int wanted, int processors, int32_t w, int32_t nprec, int32_t outW,
                            int32_t outRows) const {
    // Computed in 64 bits because the products of width and rows times element size can pass 32
    // bits. The sum below follows the allocations in acquire and the prepare methods, so a new or
    // larger buffer there belongs here too. The factor 65 × 4 is one index and 64 weights of four
    // bytes for each table entry.
    const uint64_t rows = 2 * uint64_t(nprec), onprec = uint64_t(outRows) / 2;
    const uint64_t inSamples = 4 * uint64_t(w) * rows, outSamples = 4 * uint64_t(outW) * 2 * onprec;
    const uint64_t coeffs = std::max(uint64_t(8) * uint64_t(w) * uint64_t(nprec), uint64_t(8) * uint64_t(outW) * onprec);
    const uint64_t scratch = std::max(uint64_t(w) * uint64_t(nprec), uint64_t(outW) * onprec);
    // A context's buffers (acquire): coefficients and scratch, planes in and out, the
    // resample's intermediate and tables, the chroma planes, and the entropy buffers
    // (staging area, histograms, per-group tables and the codestream copy).
    const uint64_t bytes = (coeffs + 4 * scratch) * 4 + (inSamples + outSamples) * 2 + uint64_t(outW) * rows * 4 +
                           65 * 4 * uint64_t(outW + outRows) + 2 * uint64_t(w) * rows * 2 +
                           onprec * (24 * uint64_t(outW) + 4096 + kHistWords * 4) + 12 * (coeffs / 4) + inSamples;
    // If the query fails, memory stays 0 and the static overload settles on one frame at a time.
    cl_ulong memory = 0;
    clGetDeviceInfo(impl_->device->id(), CL_DEVICE_GLOBAL_MEM_SIZE, sizeof memory, &memory, nullptr);
    return framesInFlight(wanted, processors, impl_->device->processor(), bytes, memory);
}

void TicoGPU::trim() {
    std::lock_guard<std::mutex> lock(impl_->poolLock);
    // Frees only the idle contexts. One that is working comes back through give() later and stays
    // until the next call.
    impl_->pool.clear();
}

TicoGPU::Profile TicoGPU::takeProfile() {
    std::lock_guard<std::mutex> lock(impl_->profLock);
    // Reads and resets under one lock, so that no frame's figures are lost or counted twice
    // between two calls.
    return std::exchange(impl_->prof, Profile{});
}

std::map<std::string, double> TicoGPU::takeStageTimes() {
    std::lock_guard<std::mutex> lock(impl_->profLock);
    return std::exchange(impl_->stageTimes, {});
}

// 1 makes the next submission fail, 3 the third from now; 0 or less turns the test off.
void TicoGPU::failSubmissionAfter(int n) { impl_->failAfter.store(std::max(n, 0)); }

void TicoGPU::failAllocationAfter(int n) { impl_->failAllocAfter.store(std::max(n, 0)); }

// Compares the exponential of the chroma kernels bit by bit with the processor's, over the
// arguments from 0 to 9. Each batch is computed on the device, mapped and checked by 64 threads,
// and the report gives the totals and a few examples.
std::string TicoGPU::expCheck(uint32_t stride, const std::function<void(int, int)>& progress) {
    Impl& g = *impl_;
    constexpr uint32_t kBatch = 1u << 26;
    stride = std::max(stride, 1u);
    // The bit patterns of positive floats rise with their values, so counting patterns up to that
    // of 9.0 walks through all floats in between. With a stride of 1 that is 1091567617 arguments
    // in 17 batches.
    const uint64_t arguments = uint64_t(std::bit_cast<uint32_t>(9.0f)) / stride + 1;
    const int batches = int((arguments + kBatch - 1) / kBatch);
    cl_int err = CL_SUCCESS;
    cl_kernel k = clCreateKernel(g.program, "aexp_test", &err);
    check(err, "aexp_test");
    cl_command_queue q = nullptr;
    try {
        q = g.device->queue();
    } catch (...) {
        // The Release object does not exist yet at this point, so the kernel has to be released by
        // hand.
        clReleaseKernel(k);
        throw;
    }
    struct Release {
        cl_kernel k;
        cl_command_queue q;
        ~Release() {
            clFinish(q);
            clReleaseKernel(k);
            clReleaseCommandQueue(q);
        }
    } release{k, q};
    Buffer out;
    g.make(out, size_t(kBatch) * sizeof(float), true);
    uint64_t tested = 0, differ = 0;
    std::vector<std::string> lines;
    std::mutex lock;
    for (uint64_t first = 0; first < arguments; first += kBatch) {
        const uint32_t count = uint32_t(std::min<uint64_t>(kBatch, arguments - first));
        const uint32_t b32 = uint32_t(first * stride);
        // Rounded up to whole groups of 256. The kernel also gets the real count, and only that
        // many results are mapped.
        const size_t global = (size_t(count) + 255) / 256 * 256, local = 256;
        check(clSetKernelArg(k, 0, sizeof(cl_mem), &out.mem), "argumento");
        check(clSetKernelArg(k, 1, sizeof b32, &b32), "argumento");
        check(clSetKernelArg(k, 2, sizeof count, &count), "argumento");
        check(clSetKernelArg(k, 3, sizeof stride, &stride), "argumento");
        check(clEnqueueNDRangeKernel(q, k, 1, nullptr, &global, &local, 0, nullptr, nullptr), "aexp_test");
        check(clFinish(q), "espera");
        const float* o = static_cast<const float*>(
            clEnqueueMapBuffer(q, out.mem, CL_TRUE, CL_MAP_READ, 0, size_t(count) * 4, 0, nullptr, nullptr, &err));
        check(err, "leitura");
        std::vector<std::thread> workers;
        const uint32_t chunk = (count + 63) / 64;
        for (uint32_t t = 0; t < 64; ++t) {
            workers.emplace_back([&, t] {
                uint64_t bad = 0;
                std::vector<std::string> noted;
                // A small batch can leave the last threads nothing: with 65 values chunk is 2,
                // thread 33 starts at 66 while b is 65, and its loop does not run.
                const uint32_t a = t * chunk, b = std::min(count, a + chunk);
                for (uint32_t i = a; i < b; ++i) {
                    const float x = std::bit_cast<float>(b32 + i * stride);
                    const float cpu = tico::tg_aexpf(-x);
                    // The bits are compared and not the values, so a difference in the last place
                    // counts.
                    if (std::bit_cast<uint32_t>(cpu) == std::bit_cast<uint32_t>(o[i])) continue;
                    // Each thread notes three examples at most, and the report takes no more than
                    // six in all. Which ones it shows depends on the order in which the threads
                    // finish.
                    if (++bad <= 3) {
                        char buf[3][32];
                        const auto r0 = std::to_chars(buf[0], buf[0] + 32, x);
                        const auto r1 = std::to_chars(buf[1], buf[1] + 32, cpu);
                        const auto r2 = std::to_chars(buf[2], buf[2] + 32, o[i]);
                        noted.push_back("e=" + std::string(buf[0], r0.ptr) + " cpu=" + std::string(buf[1], r1.ptr) +
                                        " gpu=" + std::string(buf[2], r2.ptr));
                    }
                }
                std::lock_guard<std::mutex> l(lock);
                differ += bad;
                for (auto& line : noted)
                    if (lines.size() <= 5) lines.push_back(std::move(line));
            });
        }
        for (auto& t : workers) t.join();
        clEnqueueUnmapMemObject(q, out.mem, const_cast<float*>(o), 0, nullptr, nullptr);
        tested += count;
        if (progress) progress(int(first / kBatch) + 1, batches);
    }
    std::string report = "exp da Chroma NR: " + std::to_string(tested) + " valores, " + std::to_string(differ) +
                         " diferentes da exponencial do codec";
    for (const auto& line : lines) report += "\n  " + line;
    return report;
}

// The second self-test drives the RAW job's frame step on both paths.
std::string RawJob::gpuCheck(const std::filesystem::path& clip, const RawSettings& settings, int frames) {
    if (!TicoGPU::shared()) throw KQError::unavailable("GPU (" + TicoGPU::unavailableReason() + ")");
    const MP4Reader reader(clip);
    const VideoTrack track = NikonRaw::videoTrack(reader);
    const std::optional<RawGeometry> geometry = targetGeometry(settings.resolution, track.width);
    const int n = std::clamp(frames, 0, track.frameCount());
    const NoiseReduction nr{settings.nrEnabled ? settings.nrSpatial : 0, 0};
    const int chroma = settings.chromaLevel();
    const bool wasEnabled = TicoGPU::enabled();
    struct Restore {
        bool on;
        // Puts the switch back even when reading or processing a frame throws.
        ~Restore() { TicoGPU::setEnabled(on); }
    } restore{wasEnabled};
    int identical = 0;
    double cpuSeconds = 0, gpuSeconds = 0;
    std::string notes;
    for (int i = 0; i < n; ++i) {
        const Bytes sample = reader.read(track.sampleOffsets[size_t(i)], track.sampleSizes[size_t(i)]);
        auto timed = [&](bool gpu, double& seconds) {
            TicoGPU::setEnabled(gpu);
            const auto start = std::chrono::steady_clock::now();
            Bytes out = process(sample, std::nullopt, geometry, settings.mode, 1.0, nr, chroma, false, 0);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            return out;
        };
        const Bytes cpu = timed(false, cpuSeconds);
        const Bytes gpu = timed(true, gpuSeconds);
        if (cpu == gpu)
            ++identical;
        else
            notes += "\n  frame " + std::to_string(i) + ": DIFERENTE (" + std::to_string(cpu.size()) + " vs " +
                     std::to_string(gpu.size()) + " bytes)";
    }
    // With no frames the time is given as 0, which avoids a division by zero.
    auto msPerFrame = [&](double seconds) { return std::to_string(n ? int64_t(seconds / n * 1000) : 0); };
    return clip.filename().string() + ": " + std::to_string(identical) + "/" + std::to_string(n) +
           " frames idênticos · CPU " + msPerFrame(cpuSeconds) + " ms/frame · GPU " + msPerFrame(gpuSeconds) +
           " ms/frame (1 frame de cada vez, todos os núcleos)" + notes;
}

bool TicoGPU::enabled() {
    int state = enabledState.load();
    if (state < 0) {
        int expected = -1;
        // Written only if the state is still -1. A setEnabled() that comes in between therefore
        // wins over the environment, and the state is loaded again to see it.
        enabledState.compare_exchange_strong(expected, present("KQ_CPU_ONLY") ? 0 : 1);
        state = enabledState.load();
    }
    return state == 1;
}

void TicoGPU::setEnabled(bool on) { enabledState.store(on ? 1 : 0); }

bool TicoGPU::encodeOnGPU() {
    // Read once; a later change of the environment has no effect in this process. The other
    // switches with a static value work alike.
    static const bool on = !present("KQ_GPU_ENC_OFF");
    return on;
}

bool TicoGPU::decodeOnGPU() {
    static const bool on = !present("KQ_GPU_DEC_OFF");
    return on;
}

bool TicoGPU::chromaOnGPU() {
    static const bool on = !present("KQ_CNR_CPU");
    return on;
}

namespace {
std::mutex variantLock;
std::optional<TicoGPU::Variants> variantState;
} // namespace

TicoGPU::Variants TicoGPU::variants() {
    std::lock_guard<std::mutex> lock(variantLock);
    // The values follow the order of the fields of Variants. The first five are on unless their
    // variable is set, the last two are off unless it is. Each step of a transcode asks anew, so
    // setVariants() belongs between transcodes.
    if (!variantState)
        variantState = Variants{!present("KQ_GPU_V13"), !present("KQ_GPU_V17"), !present("KQ_CNR_V1"),
                                !present("KQ_RS_V14"), !present("KQ_RS_V19"), present("KQ_IDWT_ROWS"),
                                present("KQ_RS_V18")};
    return *variantState;
}

void TicoGPU::setVariants(Variants v) {
    std::lock_guard<std::mutex> lock(variantLock);
    variantState = v;
}

bool TicoGPU::splitStages() {
    static const bool on = present("KQ_GPU_STAGES");
    return on;
}

namespace {
std::string whyUnavailable;  // set once, before shared() first returns
} // namespace

TicoGPU* TicoGPU::shared() {
    // A static local is initialised once, with other threads waiting for it. A failure is kept as
    // null, so the set-up is not tried again in this process.
    static TicoGPU* const instance = []() -> TicoGPU* {
        try {
            return new TicoGPU();
        } catch (const KQError& e) {
            whyUnavailable = e.detail();
        } catch (const std::exception& e) {
            whyUnavailable = e.what();
        }
        syslog(LOG_WARNING, "%s", ("TicoGPU indisponível: " + whyUnavailable).c_str());
        KQDebug::log("TicoGPU indisponível: " + whyUnavailable);
        return nullptr;
    }();
    return instance;
}

std::string TicoGPU::unavailableReason() {
    // Calling shared() first makes sure the reason has been settled; the text is empty when the
    // GPU is available.
    shared();
    return whyUnavailable;
}

// Needs both the switch and a division that the device rounds correctly, as found in setUp.
bool TicoGPU::chromaHere() const { return chromaOnGPU() && impl_->exactDivision; }

// While the switch is off, shared() is not called, so this does not start OpenCL.
TicoGPU* TicoGPU::active() { return enabled() ? shared() : nullptr; }

void TicoGPU::enableCPUProfile() { tico_prof_enable(1); }

std::array<double, 8> TicoGPU::takeCPUProfile() {
    std::array<double, 8> out{};
    tico_prof_take(out.data());
    return out;
}

void TicoGPU::setRateSearch(bool warm, bool check) { tico_rc_mode(warm ? 1 : 0, check ? 1 : 0); }

} // namespace kq
