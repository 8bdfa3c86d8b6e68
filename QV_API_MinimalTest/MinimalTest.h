// The console test program's run, apart from main so tests can run it with another controller.
#pragma once

#include <functional>
#include <memory>

namespace Kelvara {
class ControlSystem;
class DummyController;
} // namespace Kelvara

// Creates a DummyController, adds it to `system` and returns it (the pointer keeps it alive).
std::shared_ptr<Kelvara::DummyController> AddDummyController(Kelvara::ControlSystem* system);

using AddControllerFunction = std::function<std::shared_ptr<Kelvara::DummyController>(Kelvara::ControlSystem*)>;

// The whole program: 0 only when the movement ran to its end and succeeded; non-zero when the
// command was refused or failed, or an error reached the top (the library has logged it by then).
int runMinimalTest(const AddControllerFunction& addController = AddDummyController);
