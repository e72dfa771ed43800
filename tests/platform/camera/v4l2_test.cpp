// The V4L2 frame source against a driver played by this test: the capture
// nodes are plain files in a folder of the test's own, and this executable's
// ioctl and poll answer for them (every other descriptor goes to the system).
// The buffers are regions of the node's file, so mmap is the real one.
#include <dlfcn.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "contacts/scan_hearthline.hpp"
#include "frames.hpp"
#include "platform/camera/camera.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/qr/decode.hpp"
#include "tests/contacts/fixtures.hpp"

namespace {

using namespace std::chrono_literals;

struct Size {
  std::uint32_t width, height;
  std::vector<v4l2_fract> intervals;
};
struct Offered {
  std::uint32_t fourcc;
  std::vector<Size> sizes;
};
struct Delivery {
  std::vector<std::uint8_t> bytes;
  bool damaged = false;
};

constexpr std::size_t BUFFER_BYTES = 1 << 20;

// One capture node as its driver would answer.
struct FakeNode {
  bool captures = true;
  std::vector<Offered> formats;
  std::uint32_t padding = 0;  // bytes after each row of the raw formats

  // What the source did.
  v4l2_pix_format format{};
  std::optional<v4l2_fract> rate;
  std::uint32_t buffers = 0;
  bool streaming = false;
  bool stopped = false;
  bool released = false;
  std::deque<std::uint32_t> queued;
  std::deque<Delivery> deliveries;
  int fd = -1;

  int answer(unsigned long request, void* argument) {
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* c = static_cast<v4l2_capability*>(argument);
        *c = {};
        c->capabilities = V4L2_CAP_DEVICE_CAPS | V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_META_CAPTURE;
        c->device_caps = captures ? (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING) : V4L2_CAP_META_CAPTURE;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* d = static_cast<v4l2_fmtdesc*>(argument);
        if (d->index >= formats.size()) return fail(EINVAL);
        d->pixelformat = formats[d->index].fourcc;
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* s = static_cast<v4l2_frmsizeenum*>(argument);
        const Offered* o = offered(s->pixel_format);
        if (!o || s->index >= o->sizes.size()) return fail(EINVAL);
        s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        s->discrete = {o->sizes[s->index].width, o->sizes[s->index].height};
        return 0;
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* i = static_cast<v4l2_frmivalenum*>(argument);
        const Size* size = sized(i->pixel_format, i->width, i->height);
        if (!size || i->index >= size->intervals.size()) return fail(EINVAL);
        i->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        i->discrete = size->intervals[i->index];
        return 0;
      }
      case VIDIOC_S_FMT: {
        auto* f = static_cast<v4l2_format*>(argument);
        if (!sized(f->fmt.pix.pixelformat, f->fmt.pix.width, f->fmt.pix.height)) return fail(EINVAL);
        const std::uint32_t bpp = f->fmt.pix.pixelformat == V4L2_PIX_FMT_YUYV ? 2 : 1;
        f->fmt.pix.bytesperline =
            f->fmt.pix.pixelformat == V4L2_PIX_FMT_MJPEG ? 0 : f->fmt.pix.width * bpp + padding;
        format = f->fmt.pix;
        return 0;
      }
      case VIDIOC_S_PARM:
        rate = static_cast<v4l2_streamparm*>(argument)->parm.capture.timeperframe;
        return 0;
      case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(argument);
        if (r->count == 0) {
          released = true;
          buffers = 0;
          return 0;
        }
        r->count = buffers = 3;  // a driver may grant fewer than asked
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(argument);
        if (b->index >= buffers) return fail(EINVAL);
        b->length = BUFFER_BYTES;
        b->m.offset = b->index * BUFFER_BYTES;
        return 0;
      }
      case VIDIOC_QBUF: {
        auto* b = static_cast<v4l2_buffer*>(argument);
        if (b->index >= buffers) return fail(EINVAL);
        queued.push_back(b->index);
        return 0;
      }
      case VIDIOC_DQBUF: {
        auto* b = static_cast<v4l2_buffer*>(argument);
        if (!ready()) return fail(EAGAIN);
        const std::uint32_t index = queued.front();
        queued.pop_front();
        Delivery d = std::move(deliveries.front());
        deliveries.pop_front();
        if (::pwrite(fd, d.bytes.data(), d.bytes.size(), static_cast<off_t>(index) * BUFFER_BYTES) !=
            static_cast<ssize_t>(d.bytes.size()))
          return fail(EIO);
        b->index = index;
        b->bytesused = static_cast<std::uint32_t>(d.bytes.size());
        b->flags = d.damaged ? V4L2_BUF_FLAG_ERROR : 0;
        return 0;
      }
      case VIDIOC_STREAMON: streaming = true; return 0;
      case VIDIOC_STREAMOFF: stopped = true; streaming = false; return 0;
      case VIDIOC_G_FMT: return fail(EINVAL);
      default: return fail(ENOTTY);
    }
  }

  bool ready() const { return streaming && !queued.empty() && !deliveries.empty(); }

 private:
  static int fail(int e) {
    errno = e;
    return -1;
  }
  const Offered* offered(std::uint32_t fourcc) const {
    for (const auto& o : formats)
      if (o.fourcc == fourcc) return &o;
    return nullptr;
  }
  const Size* sized(std::uint32_t fourcc, std::uint32_t w, std::uint32_t h) const {
    const Offered* o = offered(fourcc);
    if (!o) return nullptr;
    for (const auto& s : o->sizes)
      if (s.width == w && s.height == h) return &s;
    return nullptr;
  }
};

// Nodes by the file they are, for the interposed calls (kept past exit, when
// the system may still call them).
std::map<std::pair<dev_t, ino_t>, FakeNode*>& nodes() {
  static auto* all = new std::map<std::pair<dev_t, ino_t>, FakeNode*>;
  return *all;
}

FakeNode* node_of(int fd) {
  if (nodes().empty()) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nullptr;
  const auto it = nodes().find({st.st_dev, st.st_ino});
  if (it == nodes().end()) return nullptr;
  it->second->fd = fd;
  return it->second;
}

// A folder of nodes; each name is a file big enough for the buffers.
class Devices {
 public:
  Devices() : folder_(std::filesystem::temp_directory_path() / ("hl-v4l2-" + hl::crypto::uuid_v4())) {
    std::filesystem::create_directories(folder_);
  }
  ~Devices() {
    nodes().clear();
    std::filesystem::remove_all(folder_);
  }
  FakeNode& add(const std::string& name) {
    const auto path = folder_ / name;
    std::ofstream(path).close();
    std::filesystem::resize_file(path, 4 * BUFFER_BYTES);
    struct stat st {};
    ::stat(path.c_str(), &st);
    owned_.push_back(std::make_unique<FakeNode>());
    nodes()[{st.st_dev, st.st_ino}] = owned_.back().get();
    return *owned_.back();
  }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::vector<std::unique_ptr<FakeNode>> owned_;
};

const Offered MJPEG_AND_YUYV[] = {
    {V4L2_PIX_FMT_H264, {{1920, 1080, {{1, 60}}}}},  // not a format the scan reads
    {V4L2_PIX_FMT_YUYV, {{640, 480, {{1, 30}, {1, 15}}}, {1920, 1080, {{1, 5}}}}},
    {V4L2_PIX_FMT_MJPEG, {{640, 480, {{1, 30}}}, {1280, 720, {{1, 15}, {1, 30}}}, {1920, 1080, {{1, 15}}}}},
};

std::string introduction_text() { return fixtures::file_text(fixtures::signed_introduction("install-seat-a")); }

std::string decoded_text(const hl::camera::Frame& frame) {
  auto grey = hl::camera::to_grey(frame);
  if (!grey) return "error: " + grey.error().text();
  const auto payloads = hl::qr::decode_grey(grey->pixels, grey->width, grey->height);
  return payloads.empty() ? std::string() : std::string(payloads[0].begin(), payloads[0].end());
}

TEST(V4l2Source, FirstCaptureNodeFastestLargestFormatAndFrames) {
  Devices devices;
  devices.add("video0").captures = false;  // a metadata node
  FakeNode& camera = devices.add("video3");
  camera.formats.assign(std::begin(MJPEG_AND_YUYV), std::end(MJPEG_AND_YUYV));
  FakeNode& later = devices.add("video10");
  later.formats = camera.formats;

  auto opened = hl::camera::open_first_camera(devices.folder());
  ASSERT_TRUE(opened.ok()) << opened.error().diagnostic();
  auto source = std::move(*opened);
  EXPECT_EQ(camera.format.pixelformat, static_cast<std::uint32_t>(V4L2_PIX_FMT_MJPEG));
  EXPECT_EQ(camera.format.width, 1280u);
  EXPECT_EQ(camera.format.height, 720u);
  ASSERT_TRUE(camera.rate.has_value());
  EXPECT_EQ(camera.rate->denominator, 30u);
  EXPECT_TRUE(camera.streaming);
  EXPECT_EQ(camera.queued.size(), 3u);
  EXPECT_FALSE(later.streaming);

  // A JPEG of its own size inside the negotiated frame, then a damaged buffer.
  const std::string text = introduction_text();
  camera.deliveries.push_back({frames::jpeg(frames::picture(text))});
  camera.deliveries.push_back({frames::jpeg(frames::picture(text)), true});
  auto frame = source->next_frame(2s);
  ASSERT_TRUE(frame.ok()) << frame.error().diagnostic();
  ASSERT_TRUE(frame->has_value());
  EXPECT_EQ((*frame)->format, hl::camera::PixelFormat::Mjpeg);
  EXPECT_EQ((*frame)->width, 1280);
  EXPECT_EQ(decoded_text(**frame), text);
  EXPECT_EQ(camera.queued.size(), 2u);
  source->give_back();
  EXPECT_EQ(camera.queued.size(), 3u);
  frame = source->next_frame(2s);
  ASSERT_TRUE(frame.ok() && frame->has_value());
  EXPECT_TRUE((*frame)->damaged);
  EXPECT_EQ(decoded_text(**frame), "error: CAMERA_FRAME_INVALID:buffer flagged as an error by the driver");

  // Nothing comes: the wait ends when it was allowed to, with no frame.
  const auto start = std::chrono::steady_clock::now();
  frame = source->next_frame(150ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(frame.ok());
  EXPECT_FALSE(frame->has_value());
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 2s);

  source.reset();
  EXPECT_TRUE(camera.stopped);
  EXPECT_TRUE(camera.released);
}

TEST(V4l2Source, PaddedRawFramesAtTheDriversPitch) {
  Devices devices;
  FakeNode& camera = devices.add("video0");
  camera.formats = {{V4L2_PIX_FMT_YUYV, {{320, 320, {{1, 30}}}}}};
  camera.padding = 24;
  auto opened = hl::camera::open_first_camera(devices.folder());
  ASSERT_TRUE(opened.ok()) << opened.error().diagnostic();
  auto source = std::move(*opened);

  const std::string text = "{\"short\":true}";
  auto picture = frames::blank(320, 320);
  const auto code = frames::code_of(text);
  frames::draw(picture, code, 40, 40, 6);
  camera.deliveries.push_back({frames::raw(picture, hl::camera::PixelFormat::Yuyv, 24)});
  const auto frame = source->next_frame(2s);
  ASSERT_TRUE(frame.ok() && frame->has_value());
  EXPECT_EQ((*frame)->bytes_per_line, 320u * 2 + 24);
  EXPECT_EQ(decoded_text(**frame), text);
}

TEST(V4l2Source, NodesWithoutAUsableFormat) {
  Devices devices;
  devices.add("video0").formats = {{V4L2_PIX_FMT_H264, {{640, 480, {{1, 30}}}}}};
  const auto opened = hl::camera::open_first_camera(devices.folder());
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().is(hl::Error::Kind::Other, "CAMERA_FORMAT_UNSUPPORTED"));
}

TEST(V4l2Source, StalledCameraEndsTheScanAtItsDeadline) {
  fixtures::Seat seat;
  Devices devices;
  FakeNode& camera = devices.add("video0");
  camera.formats = {{V4L2_PIX_FMT_GREY, {{64, 64, {{1, 30}}}}}};
  camera.deliveries.push_back({std::vector<std::uint8_t>(64 * 64, 255)});

  auto seams = operator_introduction::default_scan_seams();
  seams.open_camera = [&] { return hl::camera::open_first_camera(devices.folder()); };
  seams.limit = 400ms;
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  const auto status = operator_introduction::scan_hearthline(seams);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "SCAN_HEARTHLINE=START\nCAMERA_QR_SCAN=START\nCAMERA_STREAM_OPEN=PASS\n");
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().is(hl::Error::Kind::Other, "QR_SCAN_TIMEOUT"));
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(camera.deliveries.empty());
  EXPECT_TRUE(camera.released);
}

}  // namespace

// The interposed calls: the nodes above, else the system's own.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list list;
  va_start(list, request);
  void* argument = va_arg(list, void*);
  va_end(list);
  if (FakeNode* node = node_of(fd)) return node->answer(request, argument);
  using Ioctl = int (*)(int, unsigned long, ...);
  static const auto system = reinterpret_cast<Ioctl>(::dlsym(RTLD_NEXT, "ioctl"));
  return system(fd, request, argument);
}

extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
  if (count == 1) {
    if (FakeNode* node = node_of(fds[0].fd)) {
      fds[0].revents = 0;
      if (node->ready()) {
        fds[0].revents = POLLIN;
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
      return 0;
    }
  }
  using Poll = int (*)(pollfd*, nfds_t, int);
  static const auto system = reinterpret_cast<Poll>(::dlsym(RTLD_NEXT, "poll"));
  return system(fds, count, timeout);
}
