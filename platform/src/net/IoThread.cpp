#include "net/IoThread.h"

#include <pthread.h>

#include <thread>

namespace platform::net {

namespace {

struct IoThread {
  boost::asio::io_context context{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(context);
  std::thread thread;

  IoThread() {
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "tessary.net");
      context.run();
    });
    thread.detach();
  }
};

}  // namespace

boost::asio::io_context& ioContext() {
  // Deliberately never destroyed: sockets may still be closing while static objects are torn
  // down at exit, and they must find their context alive.
  static IoThread* const instance = new IoThread;
  return instance->context;
}

}  // namespace platform::net
