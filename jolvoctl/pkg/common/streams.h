// Standard output and standard error of the client. Tests swap them for string streams.
#pragma once

#include <ostream>
#include <sstream>

namespace jolvoctl {

std::ostream& Out();
std::ostream& Err();

// Redirects Out() and Err() for its lifetime.
class CapturedStreams {
 public:
  CapturedStreams();
  ~CapturedStreams();
  CapturedStreams(const CapturedStreams&) = delete;
  CapturedStreams& operator=(const CapturedStreams&) = delete;
  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  std::ostringstream out_, err_;
  std::ostream* saved_out_;
  std::ostream* saved_err_;
};

}  // namespace jolvoctl
