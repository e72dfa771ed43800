// The V4L2 frame source: raw ioctls on the capture node, mmap streaming I/O.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include "platform/camera/camera.hpp"

namespace hl::camera {

namespace {

constexpr unsigned BUFFER_COUNT = 4;
// Drivers list a handful of entries; a bound keeps a faulty one from looping.
constexpr std::uint32_t ENUMERATION_LIMIT = 256;

int xioctl(int fd, unsigned long request, void* argument) {
  int r;
  do {
    r = ::ioctl(fd, request, argument);
  } while (r == -1 && errno == EINTR);
  return r;
}

std::optional<PixelFormat> from_fourcc(std::uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_MJPEG: return PixelFormat::Mjpeg;
    case V4L2_PIX_FMT_YUYV: return PixelFormat::Yuyv;
    case V4L2_PIX_FMT_NV12: return PixelFormat::Nv12;
    case V4L2_PIX_FMT_GREY: return PixelFormat::Grey;
    case V4L2_PIX_FMT_RGB24: return PixelFormat::Rgb24;
    case V4L2_PIX_FMT_BGR24: return PixelFormat::Bgr24;
    default: return std::nullopt;
  }
}

std::uint32_t fourcc_of(PixelFormat format) {
  switch (format) {
    case PixelFormat::Mjpeg: return V4L2_PIX_FMT_MJPEG;
    case PixelFormat::Yuyv: return V4L2_PIX_FMT_YUYV;
    case PixelFormat::Nv12: return V4L2_PIX_FMT_NV12;
    case PixelFormat::Grey: return V4L2_PIX_FMT_GREY;
    case PixelFormat::Rgb24: return V4L2_PIX_FMT_RGB24;
    case PixelFormat::Bgr24: return V4L2_PIX_FMT_BGR24;
  }
  return 0;
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The numbers N of devices/videoN, ascending.
std::vector<int> video_nodes(const std::filesystem::path& devices) {
  std::vector<int> numbers;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(devices, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("video") || name.size() == 5) continue;
    int number = 0;
    const char* first = name.data() + 5;
    const char* last = name.data() + name.size();
    const auto [ptr, error] = std::from_chars(first, last, number);
    if (error == std::errc() && ptr == last) numbers.push_back(number);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

bool streams_frames(int fd) {
  v4l2_capability capability{};
  if (xioctl(fd, VIDIOC_QUERYCAP, &capability) != 0) return false;
  const std::uint32_t caps =
      (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

// The shortest frame interval at a size; 0 / 0 when the driver does not say.
void shortest_interval(int fd, FormatOption& option) {
  v4l2_frmivalenum interval{};
  interval.pixel_format = fourcc_of(option.format);
  interval.width = static_cast<std::uint32_t>(option.width);
  interval.height = static_cast<std::uint32_t>(option.height);
  for (interval.index = 0; interval.index < ENUMERATION_LIMIT; ++interval.index) {
    if (xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) != 0) return;
    v4l2_fract f = interval.type == V4L2_FRMIVAL_TYPE_DISCRETE ? interval.discrete : interval.stepwise.min;
    if (f.numerator == 0 || f.denominator == 0) continue;
    const bool shorter = option.interval_denominator == 0 ||
                         static_cast<std::uint64_t>(f.numerator) * option.interval_denominator <
                             static_cast<std::uint64_t>(option.interval_numerator) * f.denominator;
    if (shorter) {
      option.interval_numerator = f.numerator;
      option.interval_denominator = f.denominator;
    }
    if (interval.type != V4L2_FRMIVAL_TYPE_DISCRETE) return;
  }
}

std::vector<FormatOption> offered_formats(int fd) {
  std::vector<FormatOption> options;
  v4l2_fmtdesc description{};
  description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  for (description.index = 0; description.index < ENUMERATION_LIMIT; ++description.index) {
    if (xioctl(fd, VIDIOC_ENUM_FMT, &description) != 0) break;
    const auto format = from_fourcc(description.pixelformat);
    if (!format) continue;
    v4l2_frmsizeenum size{};
    size.pixel_format = description.pixelformat;
    const std::size_t before = options.size();
    for (size.index = 0; size.index < ENUMERATION_LIMIT; ++size.index) {
      if (xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        options.push_back({*format, static_cast<int>(size.discrete.width), static_cast<int>(size.discrete.height)});
      } else {
        options.push_back(
            {*format, static_cast<int>(size.stepwise.max_width), static_cast<int>(size.stepwise.max_height)});
        break;
      }
    }
    if (options.size() == before) {
      // No size list: the size the driver holds now.
      v4l2_format current{};
      current.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (xioctl(fd, VIDIOC_G_FMT, &current) == 0)
        options.push_back({*format, static_cast<int>(current.fmt.pix.width), static_cast<int>(current.fmt.pix.height)});
    }
    for (std::size_t i = before; i < options.size(); ++i) shortest_interval(fd, options[i]);
  }
  return options;
}

struct Mapping {
  void* start = MAP_FAILED;
  std::size_t length = 0;
};

class V4l2Source final : public FrameSource {
 public:
  explicit V4l2Source(int fd) : fd_(fd) {}
  ~V4l2Source() override {
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      xioctl(fd_.get(), VIDIOC_STREAMOFF, &type);
    }
    for (const Mapping& m : mappings_) {
      if (m.start != MAP_FAILED) ::munmap(m.start, m.length);
    }
    if (!mappings_.empty()) {
      v4l2_requestbuffers none{};
      none.count = 0;
      none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      none.memory = V4L2_MEMORY_MMAP;
      xioctl(fd_.get(), VIDIOC_REQBUFS, &none);
    }
  }

  Status start(const FormatOption& chosen) {
    const int fd = fd_.get();
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = static_cast<std::uint32_t>(chosen.width);
    format.fmt.pix.height = static_cast<std::uint32_t>(chosen.height);
    format.fmt.pix.pixelformat = fourcc_of(chosen.format);
    format.fmt.pix.field = V4L2_FIELD_ANY;
    if (xioctl(fd, VIDIOC_S_FMT, &format) != 0) return Error::os_from_errno("VIDIOC_S_FMT");
    // The driver may adjust what was asked for; what it settled on is what frames carry.
    const auto settled = from_fourcc(format.fmt.pix.pixelformat);
    if (!settled || format.fmt.pix.width == 0 || format.fmt.pix.height == 0)
      return Error::other(std::string(CAMERA_FORMAT_UNSUPPORTED));
    frame_.format = *settled;
    frame_.width = static_cast<int>(format.fmt.pix.width);
    frame_.height = static_cast<int>(format.fmt.pix.height);
    frame_.bytes_per_line = *settled == PixelFormat::Mjpeg ? 0 : format.fmt.pix.bytesperline;

    if (chosen.interval_numerator != 0 && chosen.interval_denominator != 0) {
      v4l2_streamparm parameters{};
      parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      parameters.parm.capture.timeperframe = {chosen.interval_numerator, chosen.interval_denominator};
      xioctl(fd, VIDIOC_S_PARM, &parameters);  // a camera that keeps its own rate still serves
    }

    v4l2_requestbuffers request{};
    request.count = BUFFER_COUNT;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_REQBUFS, &request) != 0) return Error::os_from_errno("VIDIOC_REQBUFS");
    if (request.count == 0) return Error::other(std::string(CAMERA_STREAM_FAILED));
    mappings_.resize(request.count);
    for (std::uint32_t i = 0; i < request.count; ++i) {
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      buffer.index = i;
      if (xioctl(fd, VIDIOC_QUERYBUF, &buffer) != 0) return Error::os_from_errno("VIDIOC_QUERYBUF");
      void* start = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buffer.m.offset);
      if (start == MAP_FAILED) return Error::os_from_errno("mmap");
      mappings_[i] = {start, buffer.length};
      if (xioctl(fd, VIDIOC_QBUF, &buffer) != 0) return Error::os_from_errno("VIDIOC_QBUF");
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_STREAMON, &type) != 0) return Error::os_from_errno("VIDIOC_STREAMON");
    streaming_ = true;
    return {};
  }

  Result<std::optional<Frame>> next_frame(std::chrono::milliseconds wait) override {
    give_back();
    if (pending_) {
      Error error = *pending_;
      pending_.reset();
      return error;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::optional<Frame>();
      pollfd descriptor{fd_.get(), POLLIN, 0};
      const int ready = ::poll(&descriptor, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Error::os_from_errno("poll");
      }
      if (ready == 0) continue;
      if (!(descriptor.revents & POLLIN)) return Error::other(std::string(CAMERA_STREAM_FAILED));
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      if (xioctl(fd_.get(), VIDIOC_DQBUF, &buffer) != 0) {
        if (errno == EAGAIN) continue;
        return Error::os_from_errno("VIDIOC_DQBUF");
      }
      if (buffer.index >= mappings_.size()) return Error::other(std::string(CAMERA_STREAM_FAILED));
      held_ = buffer.index;
      const Mapping& m = mappings_[buffer.index];
      const std::size_t used = buffer.bytesused == 0 ? m.length : std::min<std::size_t>(buffer.bytesused, m.length);
      Frame frame = frame_;
      frame.data = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(m.start), used);
      // Converts to the error it is, and the scan skips it.
      frame.damaged = (buffer.flags & V4L2_BUF_FLAG_ERROR) != 0;
      return std::optional<Frame>(frame);
    }
  }

  void give_back() override {
    if (!held_) return;
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = *held_;
    held_.reset();
    if (xioctl(fd_.get(), VIDIOC_QBUF, &buffer) != 0) pending_ = Error::os_from_errno("VIDIOC_QBUF");
  }

 private:
  Descriptor fd_;
  std::vector<Mapping> mappings_;
  Frame frame_;
  bool streaming_ = false;
  std::optional<std::uint32_t> held_;
  std::optional<Error> pending_;
};

}  // namespace

Result<std::unique_ptr<FrameSource>> open_first_camera(const std::filesystem::path& devices) {
  std::optional<Error> first_failure;
  for (int number : video_nodes(devices)) {
    const auto path = devices / ("video" + std::to_string(number));
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (!first_failure) first_failure = Error::os_from_errno(path.string());
      continue;
    }
    auto source = std::make_unique<V4l2Source>(fd);
    if (!streams_frames(fd)) continue;
    const std::vector<FormatOption> options = offered_formats(fd);
    const auto chosen = choose_format(options);
    if (!chosen) return Error::other(std::string(CAMERA_FORMAT_UNSUPPORTED));
    HL_TRY(source->start(options[*chosen]));
    return std::unique_ptr<FrameSource>(std::move(source));
  }
  if (first_failure) return *first_failure;
  return Error::other(std::string(CAMERA_NOT_FOUND));
}

}  // namespace hl::camera
