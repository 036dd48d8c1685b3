// The resolver of a connection, with an end that is the connection's own.
// Asio's resolver runs the system's look-up on a thread its I/O service joins
// when it goes: a silent DNS server (seconds per try and server) then holds
// the end of the test long after the connection's time-out has failed it.
// Here each look-up of a name runs on a thread of its own that is left to
// finish in the background when the look-up is cancelled; it hands its
// answer back through an eventfd the service waits on, so it never touches
// the service, which may be gone by then. Addresses need no thread.
// Used only on the thread of its I/O service, like the Asio objects.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

namespace linegauge {

namespace lookup {

// An eventfd for one answer (owned by the caller); -1 and `error` set when none could be made.
int MakeSignal(boost::system::error_code& error);
// A copy of `fd` for the waiting side; -1 and `error` set when none could be made.
int CopySignal(int fd, boost::system::error_code& error);
void Raise(int fd);
void CloseSignal(int fd);

}  // namespace lookup

template <typename Protocol>
class NameLookup {
 public:
  using Results = typename Protocol::resolver::results_type;
  using Handler = std::function<void(const boost::system::error_code&, Results)>;

  explicit NameLookup(boost::asio::io_context& service) : service_(service), signal_(service) {}
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // `handler` runs on the service with the answer, or with operation_aborted after Cancel.
  void AsyncResolve(const std::string& host, const std::string& port, Handler handler) {
    Cancel();
    boost::system::error_code error;
    boost::asio::ip::make_address(host, error);
    if (!error) {
      // An address asks no server: answered at once, on the service like any answer.
      typename Protocol::resolver resolver(service_);
      Results results = resolver.resolve(host, port, error);
      boost::asio::post(service_, [handler = std::move(handler), error, results] { handler(error, results); });
      return;
    }
    auto answer = std::make_shared<Answer>();
    if ((answer->fd = lookup::MakeSignal(error)) >= 0) {
      const int mine = lookup::CopySignal(answer->fd, error);
      if (mine >= 0) signal_.assign(mine, error);
    }
    if (!error) {
      try {
        std::thread([answer, host, port] {
          boost::asio::io_context own;  // a synchronous look-up of this thread alone
          typename Protocol::resolver resolver(own);
          boost::system::error_code found;
          Results results = resolver.resolve(host, port, found);
          {
            std::lock_guard<std::mutex> hold(answer->lock);
            answer->error = found;
            answer->results = std::move(results);
          }
          lookup::Raise(answer->fd);
        }).detach();
      } catch (const std::system_error& e) {
        error.assign(e.code().value(), boost::system::system_category());
      }
    }
    if (error) {
      boost::system::error_code ignored;
      signal_.close(ignored);
      boost::asio::post(service_, [handler = std::move(handler), error] { handler(error, Results()); });
      return;
    }
    signal_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                       [answer, handler = std::move(handler)](const boost::system::error_code& waited) {
                         if (waited) return handler(waited, Results());
                         boost::system::error_code found;
                         Results results;
                         {
                           std::lock_guard<std::mutex> hold(answer->lock);
                           found = answer->error;
                           results = answer->results;
                         }
                         handler(found, std::move(results));
                       });
  }

  // The pending look-up's handler gets operation_aborted; its thread finishes unheard.
  void Cancel() {
    boost::system::error_code ignored;
    signal_.close(ignored);
  }

 private:
  struct Answer {
    ~Answer() { lookup::CloseSignal(fd); }
    int fd = -1;
    std::mutex lock;
    boost::system::error_code error;
    Results results;
  };

  boost::asio::io_context& service_;
  boost::asio::posix::stream_descriptor signal_;
};

}  // namespace linegauge
