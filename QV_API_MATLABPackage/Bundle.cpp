// The bundle's runtime: the key table, the handles it hands to MATLAB and how long their objects
// live, the objects it keeps for MATLAB and those the library still uses after MATLAB let go, the
// arrays it made, the struct conversions and the error routing, and its one export,
// cppGetPassThrough. When the bundle is unloaded (or the process exits) it stops the commands it
// knows of and releases what it holds in dependency order.
#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "QV_API/CommandPackages.h"
#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSystem.h"
#include "QV_API/DeviceController.h"
#include "QV_API_MATLABPackage/KeyTable.h"

namespace qv::matlab {

std::atomic<int> heldPending{0};

namespace {

#ifdef QV_MATLAB_WITHOUT_BOOKKEEPING
// Only for the benchmark that weighs the ownership bookkeeping: handles are neither noted nor
// checked, nothing is tied, and nothing MATLAB releases is held for the library.
constexpr bool bookkeeping = false;
#else
constexpr bool bookkeeping = true;
#endif

// Set once the bundle's state is gone (unload, process exit): calls then report an error.
std::atomic<bool> closed{false};

// How long an unloading bundle waits for the commands it stopped.
constexpr auto stopDeadline = std::chrono::seconds(10);

struct HandleKey {
    uintptr_t address;
    int classId;
    bool operator==(const HandleKey& o) const { return address == o.address && classId == o.classId; }
};
struct HandleKeyHash {
    size_t operator()(const HandleKey& k) const noexcept
    {
        return std::hash<uintptr_t>{}(k.address) ^ (size_t(uint32_t(k.classId)) * 0x9E3779B97F4A7C15ull);
    }
};

// Something MATLAB released that the library still uses: a kept object, an element taken off a
// vector, or a whole array.
struct Held {
    std::shared_ptr<void> owner;
    Category category;
    void* base;                         // an object's category base (null for an array)
    std::shared_ptr<ArrayRecord> array; // a whole array
    uint64_t serial;
};

struct Owned {
    void* base;
    std::weak_ptr<const void> life;
};

struct State {
    std::mutex mutex;
    std::unordered_map<void*, std::shared_ptr<KeptPointer>> kept; // by heap shared pointer
    std::unordered_map<void*, std::shared_ptr<ArrayRecord>> arrays;
    std::unordered_map<HandleKey, LifePtr, HandleKeyHash> handles;
    std::map<uintptr_t, std::pair<size_t, LifePtr>> spans; // objects the bundle holds, by address
    std::unordered_map<const void*, std::vector<LifePtr>> ties; // what keeps an object in use
    // By category, each in the order held: released newest first.
    std::array<std::vector<Held>, size_t(Category::Other) + 1> held;
    std::vector<Owned> ownedControllers, ownedSystems;
    uint64_t serial = 0;
    size_t purgeAt = 256;

    ~State();
};

State& state()
{
    static State s;
    return s;
}

// Indexed directly by class ID. IDs that no class uses leave entries with an empty name, which
// classRecord reports as unknown.
std::vector<ClassRecord>& classes()
{
    static std::vector<ClassRecord> table;
    return table;
}

// Declared ahead of its definition because functionNameKnown needs it.
const Registry& registry();

// A handle MATLAB released with "D/": its object may live on, but not for this handle.
const LifePtr& releasedLife()
{
    static const LifePtr life = [] {
        auto l = std::make_shared<Life>();
        l->watches = true; // an empty weak pointer: expired
        return l;
    }();
    return life;
}

const LifePtr& everLive()
{
    static const LifePtr life = std::make_shared<Life>();
    return life;
}

template <class T>
bool contains(const std::vector<T*>& list, const void* item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool ownedLive(const std::vector<Owned>& owned, const void* base)
{
    for (const Owned& o : owned)
        if (o.base == base && !o.life.expired())
            return true;
    return false;
}

// Controllers whose pointers may be followed: those the bundle made and those its control
// systems list (a rig's, for example). State lock held.
bool knownController(State& st, const Kelvara::DeviceController* controller)
{
    if (ownedLive(st.ownedControllers, controller))
        return true;
    for (const Owned& o : st.ownedSystems)
        if (!o.life.expired() && contains(static_cast<Kelvara::ControlSystem*>(o.base)->controllers(), controller))
            return true;
    return false;
}

bool tiedLive(State& st, const void* base)
{
    auto found = st.ties.find(base);
    if (found == st.ties.end())
        return false;
    for (const LifePtr& life : found->second)
        if (life->live())
            return true;
    return false;
}

// State lock held.
bool inUseLocked(State& st, Category category, void* base)
{
    if constexpr (!bookkeeping)
        return false;
    switch (category) {
    case Category::Package:
    case Category::Axis:
    case Category::ControlSystem: return tiedLive(st, base);
    case Category::Device: {
        auto* device = static_cast<Kelvara::DeviceInfo*>(base);
        Kelvara::DeviceController* controller = device->deviceController();
        return controller && knownController(st, controller) && contains(controller->deviceList(), device);
    }
    case Category::Controller: {
        auto* controller = static_cast<Kelvara::DeviceController*>(base);
        Kelvara::ControlSystem* system = controller->controlSystem;
        return system && ownedLive(st.ownedSystems, system) && contains(system->controllers(), controller);
    }
    default: return false;
    }
}

bool heldInUse(State& st, const Held& h)
{
    if (!h.array)
        return inUseLocked(st, h.category, h.base);
    if (!h.array->elementBases)
        return false;
    for (void* base : h.array->elementBases(*h.array))
        if (inUseLocked(st, h.category, base))
            return true;
    return false;
}

// Held packages wait for their statuses, which go only with their devices: a call may let go of
// anything else held (a registry changed), so calls check those.
void countPending(State& st)
{
    size_t pending = 0;
    for (size_t c = 0; c < st.held.size(); ++c)
        if (c != size_t(Category::Package))
            pending += st.held[c].size();
    heldPending.store(int(pending), std::memory_order_relaxed);
}

void hold(State& st, Held h)
{
    st.held[size_t(h.category)].push_back(std::move(h));
    countPending(st);
}

// Freeing one of these may free statuses (a device's, or those of the devices a rig or the window
// owns), which may free held packages.
bool ownsStatuses(Category category)
{
    return category == Category::Device || category == Category::Rig || category == Category::Window;
}

// Dead entries go once the tables have doubled since the last sweep. State lock held.
void purgeMaybe(State& st)
{
    const size_t size = st.handles.size() + st.spans.size() + st.ties.size() + st.arrays.size();
    if (size < st.purgeAt)
        return;
    std::erase_if(st.handles, [](const auto& e) { return !e.second->live(); });
    std::erase_if(st.spans, [](const auto& e) { return !e.second.second->live(); });
    for (auto it = st.ties.begin(); it != st.ties.end();) {
        std::erase_if(it->second, [](const LifePtr& l) { return !l->live(); });
        it = it->second.empty() ? st.ties.erase(it) : std::next(it);
    }
    std::erase_if(st.arrays, [](const auto& e) { return !e.second->owned && e.second->life && !e.second->life->live(); });
    std::erase_if(st.ownedControllers, [](const Owned& o) { return o.life.expired(); });
    std::erase_if(st.ownedSystems, [](const Owned& o) { return o.life.expired(); });
    const size_t left = st.handles.size() + st.spans.size() + st.ties.size() + st.arrays.size();
    st.purgeAt = std::max<size_t>(256, 2 * left);
}

LifePtr lifeOfKey(State& st, const HandleKey& key)
{
    auto found = st.handles.find(key);
    return found == st.handles.end() ? nullptr : found->second;
}

HandleKey keyOf(const md::Array& input)
{
    md::StructArray s(input);
    const uint64_t classId = fieldU64(s, "classID");
    return HandleKey{uintptr_t(fieldU64(s, "address")), classId > uint64_t(std::numeric_limits<int>::max()) ? -1 : int(classId)};
}

// Registries a borrowed device or controller was found in: it lives while they list it.
bool systemListsController(const void* registry, const void* object)
{
    return contains(static_cast<Kelvara::ControlSystem*>(const_cast<void*>(registry))->controllers(), object);
}
bool systemListsDevice(const void* registry, const void* object)
{
    for (Kelvara::DeviceController* controller : static_cast<Kelvara::ControlSystem*>(const_cast<void*>(registry))->controllers())
        if (contains(controller->deviceList(), object))
            return true;
    return false;
}
bool controllerListsDevice(const void* registry, const void* object)
{
    return contains(static_cast<Kelvara::DeviceController*>(const_cast<void*>(registry))->deviceList(), object);
}

Kelvara::CommandStatus* statusOfPackage(Kelvara::DeviceInfo* device, Kelvara::ApiCommandPackage* package)
{
    auto list = device->commandList();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (static_cast<Kelvara::ApiCommandPackage*>((*it)->commandPackage()) == package)
            return *it;
    return nullptr;
}

LifePtr newStatusLife(Kelvara::CommandStatus* status)
{
    return watching(std::weak_ptr<const void>(std::shared_ptr<const void>(status->internals)));
}

std::vector<void*> basesOf(const Held& h)
{
    if (h.array)
        return h.array->elementBases ? h.array->elementBases(*h.array) : std::vector<void*>{};
    return h.base ? std::vector<void*>{h.base} : std::vector<void*>{};
}

// Frees what `h` holds (outside the state lock: destructors call into the library). A connected
// controller is disconnected first, as its owner would before destroying it.
void letGo(Held& h)
{
    if (h.category == Category::Controller) {
        for (void* base : basesOf(h)) {
            try {
                auto* controller = static_cast<Kelvara::DeviceController*>(base);
                if (controller->isConnected())
                    controller->disconnect(true);
            } catch (...) {
            }
        }
    }
    h.owner.reset();
    h.array.reset();
}

} // namespace

bool Life::live() const
{
    if (within && !within->live())
        return false;
    if (watches && watched.expired())
        return false;
    return !listed || listed(registry, object);
}

LifePtr watching(std::weak_ptr<const void> watched)
{
    auto life = std::make_shared<Life>();
    life->watched = std::move(watched);
    life->watches = true;
    return life;
}

void throwNotMatching()
{
    throw BundleError("NotMatchingFunction");
}

md::ArrayFactory& factory()
{
    static md::ArrayFactory f;
    return f;
}

void Registry::add(std::string key, PassThrough fn, Kind kind)
{
    // The key is copied into order first, because the emplace below may move it away even when it
    // finds a duplicate; the message therefore reads it back from order. The exception leaves
    // buildRegistry, and cppGetPassThrough then returns null for whatever key is asked.
    order.emplace_back(key, kind);
    if (!table.emplace(std::move(key), fn).second)
        throw std::logic_error("duplicate key " + order.back().first);
}

void Registry::addClass(int id, const char* name, Category category, std::vector<Upcast> direct)
{
    auto& table = classes();
    if (table.size() <= size_t(id))
        table.resize(size_t(id) + 1);
    // Every ancestor, each through the chain of direct bases that leads to it.
    std::vector<Upcast> all = direct;
    for (const Upcast& base : direct)
        for (const Upcast& further : table[size_t(base.target)].ancestors) {
            Upcast chained{further.target, base.steps};
            chained.steps.insert(chained.steps.end(), further.steps.begin(), further.steps.end());
            all.push_back(std::move(chained));
        }
    table[size_t(id)] = ClassRecord{name, std::move(all), category};
}

const ClassRecord* classRecord(int id)
{
    const auto& table = classes();
    if (id <= 0 || size_t(id) >= table.size() || table[size_t(id)].name.empty())
        return nullptr;
    return &table[size_t(id)];
}

bool derivesFrom(int classId, int ancestorId)
{
    if (classId == ancestorId)
        return true;
    const ClassRecord* record = classRecord(classId);
    if (!record)
        return false;
    for (const Upcast& up : record->ancestors)
        if (up.target == ancestorId)
            return true;
    return false;
}

void* upcastTo(void* address, int fromId, int toId)
{
    if (!classRecord(fromId))
        return nullptr;
    if (fromId == toId)
        return address;
    // Goes from a class to its bases only, never down. Each step is a typed cast that may shift
    // the address, so the steps must run in order. If a base is listed twice, the first path is
    // taken.
    for (const Upcast& up : classRecord(fromId)->ancestors)
        if (up.target == toId) {
            for (auto step : up.steps)
                address = step(address);
            return address;
        }
    return nullptr;
}

// ---- handles ----

void noteHandle(const void* address, int classId, LifePtr life, bool replace)
{
    if constexpr (!bookkeeping)
        return;
    State& st = state();
    std::lock_guard lock(st.mutex);
    purgeMaybe(st);
    auto [entry, added] = st.handles.try_emplace(HandleKey{uintptr_t(address), classId}, life);
    if (!added && (replace || !entry->second->live()))
        entry->second = std::move(life);
}

void noteSpan(const void* address, size_t size, LifePtr life)
{
    if constexpr (!bookkeeping)
        return;
    State& st = state();
    std::lock_guard lock(st.mutex);
    st.spans[uintptr_t(address)] = {size, std::move(life)};
}

LifePtr handleLife(const md::Array& input)
{
    const HandleKey key = keyOf(input);
    State& st = state();
    std::lock_guard lock(st.mutex);
    return lifeOfKey(st, key);
}

void noteBorrowed(const void* address, int classId, const void* base, Kelvara::CommandStatus* status, const Source& source)
{
    if constexpr (!bookkeeping)
        return;
    const HandleKey key{uintptr_t(address), classId};
    const HandleKey sourceKey = source.input ? keyOf(*source.input) : HandleKey{0, 0};
    State& st = state();
    std::lock_guard lock(st.mutex);
    purgeMaybe(st);
    if (LifePtr known = lifeOfKey(st, key); known && known->live())
        return;
    LifePtr life;
    // Inside an object the bundle holds (a base class part, a member, an array element): its life.
    if (auto span = st.spans.upper_bound(key.address); span != st.spans.begin()) {
        --span;
        if (key.address < span->first + span->second.first && span->second.second->live())
            life = span->second.second;
    }
    // A status lives as long as its shared part, which its device's queue holds.
    if (!life && status)
        life = newStatusLife(status);
    // Anything else the library owns lives while what it was reached through lives, and a device
    // or controller found in a registry while that registry lists it.
    if (!life) {
        LifePtr from = source.input ? lifeOfKey(st, sourceKey) : nullptr;
        if (!from) {
            life = everLive();
        } else {
            auto l = std::make_shared<Life>();
            l->within = std::move(from);
            const Category category = classRecord(classId) ? classRecord(classId)->category : Category::Other;
            if (source.object && source.category == Category::ControlSystem && category == Category::Controller)
                l->listed = &systemListsController;
            else if (source.object && source.category == Category::ControlSystem && category == Category::Device)
                l->listed = &systemListsDevice;
            else if (source.object && source.category == Category::Controller && category == Category::Device)
                l->listed = &controllerListsDevice;
            l->registry = source.object;
            l->object = base;
            life = std::move(l);
        }
    }
    st.handles.insert_or_assign(key, std::move(life));
}

void* objectPointer(const md::Array& input, int target)
{
    md::StructArray s(input);
    const uint64_t address = fieldU64(s, "address");
    const uint64_t classId = fieldU64(s, "classID");
    if (address == 0)
        return nullptr;
    if (classId > uint64_t(std::numeric_limits<int>::max()) || !classRecord(int(classId)))
        throw BundleError("UnknownClassID: class ID " + std::to_string(classId) + " is not in the table");
    if constexpr (bookkeeping) {
        State& st = state();
        std::lock_guard lock(st.mutex);
        auto found = st.handles.find(HandleKey{uintptr_t(address), int(classId)});
        if (found == st.handles.end())
            throw BundleError("UnknownHandle: the struct names no object this bundle handed out; nothing was read or written");
        if (!found->second->live())
            throw BundleError("StaleHandle: the object was freed, or released by \"D/\"; nothing was read or written");
    }
    void* converted = upcastTo(reinterpret_cast<void*>(address), int(classId), target);
    if (!converted)
        throw mwCppInterfaceExceptionAccessViolation();
    return converted;
}

// ---- what the library uses ----

void tiePackage(Kelvara::ApiCommandPackage* package, Kelvara::CommandStatus* status, Category ownerCategory, void* ownerBase)
{
    if constexpr (!bookkeeping)
        return;
    if (!status && ownerBase) {
        // Added inside a call that returned no status: look for it where the owner reaches.
        if (ownerCategory == Category::Device) {
            status = statusOfPackage(static_cast<Kelvara::DeviceInfo*>(ownerBase), package);
        } else if (ownerCategory == Category::Controller) {
            for (Kelvara::DeviceInfo* device : static_cast<Kelvara::DeviceController*>(ownerBase)->deviceList())
                if (!status)
                    status = statusOfPackage(device, package);
        } else if (ownerCategory == Category::ControlSystem) {
            for (Kelvara::DeviceController* controller : static_cast<Kelvara::ControlSystem*>(ownerBase)->controllers())
                for (Kelvara::DeviceInfo* device : controller->deviceList())
                    if (!status)
                        status = statusOfPackage(device, package);
        }
    }
    if (!status || static_cast<Kelvara::ApiCommandPackage*>(status->commandPackage()) != package)
        return;
    LifePtr life = newStatusLife(status);
    State& st = state();
    std::lock_guard lock(st.mutex);
    st.ties[package].push_back(std::move(life));
}

void tieTo(void* object, const md::Array& user)
{
    if constexpr (!bookkeeping)
        return;
    LifePtr life = handleLife(user);
    if (!life)
        return;
    State& st = state();
    std::lock_guard lock(st.mutex);
    st.ties[object].push_back(std::move(life));
}

bool packageSubmitted(const Kelvara::ApiCommandPackage* package)
{
    return package->isSubmitted();
}

bool objectInUse(Category category, void* base)
{
    State& st = state();
    std::lock_guard lock(st.mutex);
    return inUseLocked(st, category, base);
}

void refuseIfInUse(Category category, void* base)
{
    if (objectInUse(category, base))
        throw BundleError("InUse: the library uses this object; it is not overwritten");
}

void noteOwned(Category category, void* base, std::weak_ptr<const void> life)
{
    if (!bookkeeping || (category != Category::Controller && category != Category::ControlSystem))
        return;
    State& st = state();
    std::lock_guard lock(st.mutex);
    (category == Category::Controller ? st.ownedControllers : st.ownedSystems).push_back(Owned{base, std::move(life)});
}

void holdUntilUnused(std::shared_ptr<void> owner, Category category, void* base, std::shared_ptr<ArrayRecord> array)
{
    State& st = state();
    std::lock_guard lock(st.mutex);
    hold(st, Held{std::move(owner), category, base, std::move(array), ++st.serial});
}

void releaseUnused(bool packagesToo)
{
    State& st = state();
    for (;;) {
        std::vector<Held> freeing;
        {
            std::lock_guard lock(st.mutex);
            for (auto& list : st.held) {
                if (list.empty() || (&list == &st.held[size_t(Category::Package)] && !packagesToo))
                    continue;
                for (size_t i = list.size(); i-- > 0;) {
                    if (heldInUse(st, list[i]))
                        continue;
                    if (list[i].base)
                        st.ties.erase(list[i].base);
                    freeing.push_back(std::move(list[i]));
                    list.erase(list.begin() + std::ptrdiff_t(i));
                }
            }
            countPending(st);
        }
        if (freeing.empty())
            return;
        // Destructors run outside the lock, in dependency order: they may call into the library.
        for (Held& h : freeing) {
            packagesToo = packagesToo || ownsStatuses(h.category);
            letGo(h);
        }
    }
}

// ---- objects kept for MATLAB ----

void keep(void* heapPtr, KeptPointer record)
{
    State& st = state();
    auto shared = std::make_shared<KeptPointer>(std::move(record));
    {
        std::lock_guard lock(st.mutex);
        shared->serial = ++st.serial;
        st.kept.insert_or_assign(heapPtr, shared);
    }
    noteOwned(shared->category, shared->base, shared->object);
    if constexpr (bookkeeping) {
        LifePtr life = watching(shared->object);
        noteHandle(shared->object.get(), shared->classId, life, true);
        noteSpan(shared->object.get(), shared->size, std::move(life));
    }
}

std::shared_ptr<void> keptObject(void* heapPtr, int* classId)
{
    State& st = state();
    std::lock_guard lock(st.mutex);
    auto found = st.kept.find(heapPtr);
    if (found == st.kept.end())
        return nullptr;
    *classId = found->second->classId;
    return found->second->object;
}

bool releaseKept(void* heapPtr, int classId)
{
    State& st = state();
    Held released{};
    {
        std::lock_guard lock(st.mutex);
        auto found = st.kept.find(heapPtr);
        // "D/" of a base class frees an object of a derived class too; of an unrelated one, never.
        if (found == st.kept.end() || !derivesFrom(found->second->classId, classId))
            return false;
        std::shared_ptr<KeptPointer> record = std::move(found->second);
        st.kept.erase(found);
        // This handle is done with, unless another kept shared pointer names the same object.
        const void* address = record->object.get();
        const bool otherHandle = std::any_of(st.kept.begin(), st.kept.end(), [&](const auto& e) {
            return e.second->object.get() == address && e.second->classId == record->classId;
        });
        if (!otherHandle)
            st.handles.insert_or_assign(HandleKey{uintptr_t(address), record->classId}, releasedLife());
        const Category category = record->category;
        void* base = record->base;
        // Unless the record and its heap shared pointer are the object's last holders, the object
        // lives on with its other holder. While the library uses it, it is held until it lets go.
        const bool last = record->object.use_count() == 2;
        released = Held{std::move(record), last ? category : Category::Other, last ? base : nullptr, nullptr, ++st.serial};
        if (last) {
            if (inUseLocked(st, category, base)) {
                hold(st, std::move(released));
                return true;
            }
            st.ties.erase(base);
        }
    }
    const bool statuses = ownsStatuses(released.category);
    letGo(released);
    releaseUnused(statuses);
    return true;
}

// ---- arrays ----

void recordArray(void* address, ArrayRecord record)
{
    State& st = state();
    std::lock_guard lock(st.mutex);
    purgeMaybe(st);
    auto found = st.arrays.find(address);
    if (found != st.arrays.end() && found->second->owned)
        return; // an array the bundle made keeps its record
    if (record.owned)
        record.serial = ++st.serial;
    st.arrays.insert_or_assign(address, std::make_shared<ArrayRecord>(std::move(record)));
}

std::shared_ptr<ArrayRecord> findArray(void* address)
{
    State& st = state();
    std::lock_guard lock(st.mutex);
    auto found = st.arrays.find(address);
    if (found == st.arrays.end())
        return nullptr;
    // A member's view lives as long as its object.
    if (!found->second->owned && found->second->life && !found->second->life->live()) {
        st.arrays.erase(found);
        return nullptr;
    }
    return found->second;
}

bool freeArray(void* address)
{
    State& st = state();
    Held whole{};
    {
        std::lock_guard lock(st.mutex);
        auto found = st.arrays.find(address);
        if (found == st.arrays.end() || !found->second->owned)
            return false;
        std::shared_ptr<ArrayRecord> record = std::move(found->second);
        st.arrays.erase(found);
        const Category category = record->category;
        whole = Held{record, category, nullptr, record, ++st.serial};
        if (heldInUse(st, whole)) {
            hold(st, std::move(whole));
            return true;
        }
    }
    const bool statuses = ownsStatuses(whole.category);
    letGo(whole);
    releaseUnused(statuses);
    return true;
}

bool functionNameKnown(const std::string& name)
{
    const auto& names = registry().functionNames;
    return std::find(names.begin(), names.end(), name) != names.end();
}

// ---- unload ----

State::~State()
{
    closed = true;
    std::vector<Held> all;
    std::vector<Kelvara::CommandStatus*> running;
    {
        std::lock_guard lock(mutex);
        for (auto& [heap, record] : kept) {
            const Category category = record->category;
            void* base = record->base;
            const uint64_t at = record->serial;
            all.push_back(Held{std::move(record), category, base, nullptr, at});
        }
        kept.clear();
        for (auto& [address, record] : arrays)
            if (record->owned)
                all.push_back(Held{record, record->category, nullptr, record, record->serial});
        arrays.clear();
        for (auto& list : held) {
            for (Held& h : list)
                all.push_back(std::move(h));
            list.clear();
        }

        // Every command the bundle knows of: its devices', its controllers' and its control
        // systems' (a rig's devices among them).
        std::vector<Kelvara::DeviceInfo*> devices;
        for (const Held& h : all)
            if (h.category == Category::Device)
                for (void* base : basesOf(h))
                    devices.push_back(static_cast<Kelvara::DeviceInfo*>(base));
        std::vector<Kelvara::DeviceController*> controllers;
        for (const Owned& o : ownedControllers)
            if (!o.life.expired())
                controllers.push_back(static_cast<Kelvara::DeviceController*>(o.base));
        for (const Owned& o : ownedSystems)
            if (!o.life.expired())
                for (Kelvara::DeviceController* c : static_cast<Kelvara::ControlSystem*>(o.base)->controllers())
                    controllers.push_back(c);
        for (Kelvara::DeviceController* c : controllers)
            for (Kelvara::DeviceInfo* d : c->deviceList())
                devices.push_back(d);
        std::sort(devices.begin(), devices.end());
        devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
        for (Kelvara::DeviceInfo* device : devices)
            if (Kelvara::CommandStatus* status = device->activeCommand; status && !status->isFinished())
                running.push_back(status);
    }

    bool stuck = false;
    try {
        for (Kelvara::CommandStatus* status : running)
            status->stop();
        const auto deadline = std::chrono::steady_clock::now() + stopDeadline;
        for (Kelvara::CommandStatus* status : running)
            while (!status->isFinished()) {
                if (std::chrono::steady_clock::now() > deadline) {
                    stuck = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
    } catch (...) {
        stuck = true;
    }

    {
        std::lock_guard lock(mutex);
        handles.clear();
        spans.clear();
        ties.clear();
    }

    std::stable_sort(all.begin(), all.end(), [](const Held& a, const Held& b) {
        return a.category != b.category ? a.category < b.category : a.serial > b.serial;
    });
    for (Held& h : all) {
        // A command that did not end still uses what it was started with: that is left behind
        // rather than freed under it.
        if (stuck && h.category != Category::Other) {
            new std::shared_ptr<void>(std::move(h.owner));
            continue;
        }
        letGo(h);
    }
    if (stuck)
        std::fprintf(stderr, "BrantelControlInterface: a command did not end within %lld s of being stopped; "
                             "what it uses was left in place\n",
                     static_cast<long long>(stopDeadline.count()));
}

// ---- structs and scalars ----

bool hasField(const md::StructArray& s, const char* name)
{
    return s.hasField(name);
}

uint64_t fieldU64(const md::StructArray& s, const char* name)
{
    if (s.getNumberOfElements() != 1)
        throw BundleError("InvalidHandle: a handle is one struct");
    md::Array field = s.getField(0, name);
    if (field.getType() == md::ArrayType::UINT64)
        return md::TypedArray<uint64_t>(field)[0];
    // A field that is not uint64 must be an int64 scalar, as the classID fields made here are. A
    // negative value is refused, because the cast would turn it into a huge address or ID.
    const int64_t v = scalarI64(field);
    if (v < 0)
        throw BundleError(std::string("InvalidHandle: negative ") + name);
    return uint64_t(v);
}

int64_t scalarI64(const md::Array& a)
{
    if (a.getNumberOfElements() != 1)
        throw BundleError("NotAScalar: a scalar is required");
    // TypedArray throws when the array holds another type, so a MATLAB double is not converted
    // silently; guarded reports the exception.
    return md::TypedArray<int64_t>(a)[0];
}

double scalarDouble(const md::Array& a)
{
    if (a.getNumberOfElements() != 1)
        throw BundleError("NotAScalar: a scalar is required");
    return md::TypedArray<double>(a)[0];
}

// Text crosses as int8 bytes with an explicit length, so bytes pass through unchanged and an
// embedded zero does not end the string.
std::string textOf(const md::Array& a)
{
    md::TypedArray<int8_t> chars(a);
    return std::string(chars.begin(), chars.end());
}

md::Array textArray(const std::string& text)
{
    const auto* first = reinterpret_cast<const int8_t*>(text.data());
    return factory().createArray<int8_t>({1, text.size()}, first, first + text.size());
}

void checkIntRange(int64_t value, int64_t lo, int64_t hi, const char* what)
{
    if (value < lo || value > hi)
        throw BundleError("ValueOutOfRange: " + std::to_string(value) + " does not fit " + what);
}

void throwNoEnumerator(int64_t value, const char* enumeration)
{
    throw BundleError("ValueOutOfRange: " + std::to_string(value) + " is none of the enumerators of " + enumeration);
}

// Names an object the bundle does not keep. Without a sharedPtrAddress field the struct is refused
// by destroyPass and sharedArg, and the address is good only as long as its owner keeps the
// object.
md::StructArray objectStruct(const void* address, int classId)
{
    md::StructArray s = factory().createStructArray({1, 1}, {"address", "classID"});
    s.setField(0, "address", factory().createScalar<uint64_t>(reinterpret_cast<uint64_t>(address)));
    s.setField(0, "classID", factory().createScalar<int64_t>(classId));
    return s;
}

// The address serves method calls, while sharedPtrAddress is the key into kept() that release and
// shared pointer arguments look up.
md::StructArray keptStruct(const void* address, int classId, const void* heapPtr, int sharedPtrClassId)
{
    md::StructArray s = factory().createStructArray({1, 1}, {"address", "classID", "sharedPtrAddress", "sharedPtrClassID"});
    s.setField(0, "address", factory().createScalar<uint64_t>(reinterpret_cast<uint64_t>(address)));
    s.setField(0, "classID", factory().createScalar<int64_t>(classId));
    s.setField(0, "sharedPtrAddress", factory().createScalar<uint64_t>(reinterpret_cast<uint64_t>(heapPtr)));
    s.setField(0, "sharedPtrClassID", factory().createScalar<int64_t>(sharedPtrClassId));
    return s;
}

md::StructArray containerStruct(const void* address, bool vector, size_t count, int elementId)
{
    md::StructArray s = factory().createStructArray({1, 1}, {"address", "addressType", "dimensions", "classID"});
    s.setField(0, "address", factory().createScalar<uint64_t>(reinterpret_cast<uint64_t>(address)));
    // The same 0 and 1 that containerArg compares with the record's vector flag.
    s.setField(0, "addressType", factory().createScalar<int64_t>(vector ? 0 : 1));
    s.setField(0, "dimensions", factory().createScalar<uint64_t>(count));
    s.setField(0, "classID", factory().createScalar<int64_t>(elementId));
    return s;
}

std::function<void(bool)> functionArg(const md::Array& input)
{
    // MATLAB names a library function ("clib.BrantelControl.Kelvara.basicFunc"); none of the
    // library's free functions has the form void(bool), so a known name never fits.
    std::string name = textOf(input);
    const std::string prefix = "clib.BrantelControl.";
    if (name.rfind(prefix, 0) == 0)
        name = name.substr(prefix.size());
    // Each pass removes one dot and adds none, so the loop ends: "Kelvara.basicFunc" becomes
    // "Kelvara::basicFunc", the form the names are registered in.
    for (size_t dot; (dot = name.find('.')) != std::string::npos;)
        name.replace(dot, 1, "::");
    throw FunctionTypeError(functionNameKnown(name) ? "NotMatchingFunction" : "FunctionNotFound");
}

template <class E>
std::vector<E> containerCopy(const md::Array& input)
{
    md::StructArray s(input);
    void* address = reinterpret_cast<void*>(fieldU64(s, "address"));
    if (int64_t(fieldU64(s, "classID")) != ElementInfo<E>::id)
        throw mwCppInterfaceExceptionAccessViolation();
    std::shared_ptr<ArrayRecord> record = findArray(address);
    if (!record || record->elementId != ElementInfo<E>::id)
        throw BundleError("UnknownArray: the container names no array of this bundle");
    if (record->vector)
        return *static_cast<std::vector<E>*>(address);
    const E* first = static_cast<const E*>(address);
    return std::vector<E>(first, first + record->count);
}
template std::vector<char> containerCopy<char>(const md::Array&);
template std::vector<float> containerCopy<float>(const md::Array&);
template std::vector<int> containerCopy<int>(const md::Array&);
template std::vector<unsigned char> containerCopy<unsigned char>(const md::Array&);

void guarded(void* context, ErrorFn error, void (*body)(void*, void*), void* state)
{
    try {
        if (closed.load(std::memory_order_relaxed))
            throw BundleError("Unloaded: the bundle has released what it held");
        body(state, nullptr);
    } catch (abi::__forced_unwind&) {
        throw; // a cancelled thread must finish unwinding
    } catch (const BundleError& e) {
        error(context, e.identifier(), e.what());
    } catch (const ::matlab::Exception& e) {
        error(context, "matlab::Exception", e.what());
    } catch (const std::exception& e) {
        error(context, "std::exception", e.what());
    } catch (...) {
        error(context, "...", "");
    }
}

namespace {

Registry buildRegistry()
{
    Registry r;
    registerGenerated(r);
    registerArrays(r);
    registerHandWritten(r);
    return r;
}

const Registry& registry()
{
    // Built once; a failure leaves it unbuilt and the next call tries again.
    static const Registry r = buildRegistry();
    return r;
}

} // namespace

// Gives other source files access to the table, whose own accessor has internal linkage.
const Registry& fullRegistry()
{
    return registry();
}

} // namespace qv::matlab

extern "C" __attribute__((visibility("default"))) void* cppGetPassThrough(const char* key)
{
    try {
        if (!key)
            return nullptr;
        // The first call builds the whole table. An exception from that must not cross the C
        // interface, so it ends as null, just like an unknown key.
        const auto& table = qv::matlab::fullRegistry().table;
        auto found = table.find(std::string_view(key));
        return found == table.end() ? nullptr : reinterpret_cast<void*>(found->second);
    } catch (...) {
        return nullptr;
    }
}
