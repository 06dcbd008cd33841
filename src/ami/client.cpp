/*
 * Starts and stops the client, reports its failures, and forwards the public Client's calls to a
 * shared Impl. Connect spawns two tasks, run and dispatch, each given a strong pointer to Impl, so
 * Impl lives while they do. Stop sets stopped_ first, which silences report, then takes down
 * timer, session, queue and lock before dropping hooks and handlers. Both act only once, and a
 * stopped client cannot be started again.
 */
#include "ami/client.hpp"

#include <utility>

#include "ami/client_impl.hpp"
#include "task/spawn.hpp"

namespace telquist::ami {

// Members are initialised in declaration order, so options_ must stay declared ahead of queue_,
// whose capacity is read from it.
Client::Impl::Impl(asio::any_io_executor executor, ClientOptions options)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      queue_(executor_, options_.queueCapacity),
      actionLock_(executor_, 1),
      pause_(executor_) {}

void Client::Impl::Connect() {
  if (started_ || stopped_) return;
  started_ = true;
  spawn(run(shared_from_this()));
  spawn(dispatch(shared_from_this()));
}

void Client::Impl::Stop() {
  if (stopped_) return;
  stopped_ = true;
  pause_.cancel();
  if (attempt_) attempt_->Fail("client stopped");
  session_.reset();
  sessionNumber_ = 0;
  queue_.close();
  actionLock_.close();
  // session_ is already reset here, so acting_ is what still leads to the action under way.
  if (acting_) acting_->CancelPending();
  connectHooks_.clear();
  errorHooks_.clear();
  sessionHooks_.clear();
  handlers_.Clear();
}

void Client::Impl::spawn(asio::awaitable<void> task) {
  // The callback holds Impl weakly, so it reports only while something else keeps Impl alive.
  task::Spawn(executor_, std::move(task), [weak = weak_from_this()](const std::string& what) {
    if (const auto self = weak.lock()) self->report("ami task failed: " + what);
  });
}

void Client::Impl::report(const std::string& reason) const {
  if (stopped_) return;
  for (const auto& hook : errorHooks_)
    hook(reason);
}

std::shared_ptr<Client> Client::Create(asio::any_io_executor executor, ClientOptions options) {
  // The constructor is private, out of make_shared's reach; Impl must be owned by a shared_ptr, as
  // Connect calls shared_from_this.
  return std::shared_ptr<Client>(
      new Client(std::make_shared<Impl>(std::move(executor), std::move(options))));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

void Client::AddConnectHook(ConnectHook hook) {
  impl_->AddConnectHook(std::move(hook));
}
void Client::AddErrorHook(ErrorHook hook) {
  impl_->AddErrorHook(std::move(hook));
}
void Client::AddSessionHook(SessionHook hook) {
  impl_->AddSessionHook(std::move(hook));
}
const std::string& Client::FailureDetail() const {
  return impl_->FailureDetail();
}
std::optional<Error> Client::AddEventHandler(std::string_view eventName, EventHandler handler,
                                             EventFilter filter) {
  return impl_->AddEventHandler(eventName, std::move(handler), std::move(filter));
}
std::optional<Error> Client::RemoveEventHandler(std::string_view eventName) {
  return impl_->RemoveEventHandler(eventName);
}
void Client::Connect() {
  impl_->Connect();
}
void Client::Stop() {
  impl_->Stop();
}
bool Client::Connected() const noexcept {
  return impl_->Connected();
}
std::uint64_t Client::SessionNumber() const noexcept {
  return impl_->SessionNumber();
}
const ClientStats& Client::Stats() const noexcept {
  return impl_->Stats();
}
asio::awaitable<std::expected<Message, Error>> Client::Action(Message action, AnswerKeys keys) {
  auto answer = co_await impl_->Action(impl_, std::move(action), false, 0, std::move(keys));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // front() needs at least one message; a timeout supplies {"Error": "Timeout"}.
  co_return std::move(answer->front());
}
asio::awaitable<std::expected<std::vector<Message>, Error>> Client::ActionList(Message action,
                                                                               AnswerKeys keys) {
  // Impl is passed as its own first argument, so the coroutine's frame keeps it alive even if this
  // Client goes first.
  return impl_->Action(impl_, std::move(action), true, 0, std::move(keys));
}
asio::awaitable<std::expected<std::vector<Message>, Error>> Client::ActionList(
    Message action, std::uint64_t session, AnswerKeys keys) {
  return impl_->Action(impl_, std::move(action), true, session, std::move(keys));
}

}  // namespace telquist::ami
