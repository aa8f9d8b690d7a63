// The fixture unit of the class tests: interfaces I (m, n; m asks overriding components for a super call) with a
// second version of it, J (base I), K, L, M, N, S and the cycle interface, and the components and adapters the tests
// assemble classes from, all registered through the registration macros in the module "net.zelvo.test.classes".
#pragma once

#include <atomic>

#include "zelvo/objectbase.h"

namespace classesfixture
{

#define CLASSES_I_METHODS(METHOD)                                                                                      \
    METHOD(m, 1, "", ::zelvo::Int(const void*, ::zelvo::Int))                                                          \
    METHOD(n, 0, "", ::zelvo::Int(const void*))
#define CLASSES_J_METHODS(METHOD) METHOD(j, 0, "", ::zelvo::Int(const void*))
#define CLASSES_K_METHODS(METHOD)                                                                                      \
    METHOD(p, 0, "", ::zelvo::Int(const void*))                                                                        \
    METHOD(q, 0, "", ::zelvo::Int(const void*))
#define CLASSES_L_METHODS(METHOD)                                                                                      \
    METHOD(r, 0, "", ::zelvo::Int(const void*))                                                                        \
    METHOD(s, 0, "", ::zelvo::Int(const void*))
#define CLASSES_M_METHODS(METHOD)                                                                                      \
    METHOD(u, 0, "", ::zelvo::Int(const void*))                                                                        \
    METHOD(v, 0, "", ::zelvo::Int(const void*))                                                                        \
    METHOD(w, 0, "", ::zelvo::Int(const void*))                                                                        \
    METHOD(x, 0, "", ::zelvo::Int(const void*))
#define CLASSES_N_METHODS(METHOD)                                                                                      \
    METHOD(a, 0, "", ::zelvo::Int(const void*))                                                                        \
    METHOD(b, 0, "", ::zelvo::Int(const void*))
#define CLASSES_S_METHODS(METHOD) METHOD(only, 0, "", ::zelvo::Int(const void*))
// A second version of I: the same methods in the other order.
#define CLASSES_I_REVERSED_METHODS(METHOD)                                                                             \
    METHOD(n, 0, "", ::zelvo::Int(const void*))                                                                        \
    METHOD(m, 1, "", ::zelvo::Int(const void*, ::zelvo::Int))
#define CLASSES_CYCLE_METHODS(METHOD)                                                                                  \
    METHOD(f, 0, "", ::zelvo::Int(const void*))                                                                        \
    METHOD(g, 0, "", ::zelvo::Int(const void*))                                                                        \
    METHOD(h, 0, "", ::zelvo::Int(const void*))

ZELVO_INTERFACE(TestI, CLASSES_I_METHODS);                  // "net.zelvo.test.interface.i"
ZELVO_INTERFACE(TestJ, CLASSES_J_METHODS);                  // "net.zelvo.test.interface.j", base I
ZELVO_INTERFACE(TestK, CLASSES_K_METHODS);                  // "net.zelvo.test.interface.k"
ZELVO_INTERFACE(TestL, CLASSES_L_METHODS);                  // "net.zelvo.test.interface.l"
ZELVO_INTERFACE(TestM, CLASSES_M_METHODS);                  // "net.zelvo.test.interface.m"
ZELVO_INTERFACE(TestN, CLASSES_N_METHODS);                  // "net.zelvo.test.interface.n"
ZELVO_INTERFACE(TestS, CLASSES_S_METHODS);                  // "net.zelvo.test.interface.s": single implementation
ZELVO_INTERFACE(TestZ, CLASSES_J_METHODS);                  // "net.zelvo.test.interface.z": declared, never defined
ZELVO_INTERFACE(TestIReversed, CLASSES_I_REVERSED_METHODS); // "net.zelvo.test.interface.i" again, (n, m)
ZELVO_INTERFACE(TestCycle, CLASSES_CYCLE_METHODS);          // "net.zelvo.test.interface.cycle"

// The data of every component with data: the self pointer first (the class model writes it), then a value.
struct Data
{
    void* self = nullptr;
    zelvo::Int value = 1;
};
struct alignas(16) WideData
{
    void* self = nullptr;
    zelvo::Int values[3] = {};
};
struct ProxiedData
{
    void* self = nullptr;
    zelvo::reflection::ProxyHandler handler = {};
};

// I: A implements m (1000 + argument) and n (1); B overrides m with a super call (super + 1); NoSuper overrides m
// without one; Empty lists I and implements nothing; C (data) implements n (2); WithJ implements J.j (3).
extern constinit zelvo::ComponentDefinition g_componentA;       // "net.zelvo.test.component.a"
extern constinit zelvo::ComponentDefinition g_componentB;       // "net.zelvo.test.component.b"
extern constinit zelvo::ComponentDefinition g_componentNoSuper; // "net.zelvo.test.component.nosuper"
extern constinit zelvo::ComponentDefinition g_componentEmpty;   // "net.zelvo.test.component.empty"
extern constinit zelvo::ComponentDefinition g_componentC;       // "net.zelvo.test.component.c"
extern constinit zelvo::ComponentDefinition g_componentWithJ;   // "net.zelvo.test.component.withj"
// Without interfaces: Wide (alignment 16, 32 bytes), Plain (8 bytes of data), NoData (none), Final (final flag).
extern constinit zelvo::ComponentDefinition g_componentWide;   // "net.zelvo.test.component.wide"
extern constinit zelvo::ComponentDefinition g_componentPlain;  // "net.zelvo.test.component.plain"
extern constinit zelvo::ComponentDefinition g_componentNoData; // "net.zelvo.test.component.nodata"
extern constinit zelvo::ComponentDefinition g_componentFinal;  // "net.zelvo.test.component.final"
// A component with a class proxy (flag 0x4000; its data is the self pointer and a proxy handler).
extern constinit zelvo::ComponentDefinition g_componentProxied; // "net.zelvo.test.component.proxied"
// Implements the declared-only interface Z.
extern constinit zelvo::ComponentDefinition g_componentZ; // "net.zelvo.test.component.z"
// Its method map names I.m, but its bind writes nothing into a class: a super call to it cannot be filled.
extern constinit zelvo::ComponentDefinition g_componentHollow; // "net.zelvo.test.component.hollow"
// Overrides I.m with a super call and counts its constructions and destructions.
extern constinit zelvo::ComponentDefinition g_componentCounted; // "net.zelvo.test.component.counted"
// Its InitObject fails while g_failInitObject is set.
extern constinit zelvo::ComponentDefinition g_componentFailingInit; // "net.zelvo.test.component.failinginit"
// Implements the single-implementation interface S.
extern constinit zelvo::ComponentDefinition g_componentSingle; // "net.zelvo.test.component.single"

// K: KBase implements p; the adapter KAdapter implements q without super calls.
extern constinit zelvo::ComponentDefinition g_componentKBase; // "net.zelvo.test.component.kbase"
extern constinit zelvo::ComponentDefinition g_adapterK;       // "net.zelvo.test.adapter.k"
// L: LBase implements r; adapters LSmall (s) and LLarge (r and s).
extern constinit zelvo::ComponentDefinition g_componentLBase; // "net.zelvo.test.component.lbase"
extern constinit zelvo::ComponentDefinition g_adapterLSmall;  // "net.zelvo.test.adapter.lsmall"
extern constinit zelvo::ComponentDefinition g_adapterLLarge;  // "net.zelvo.test.adapter.llarge"
// M: MBase implements u; adapters MVW (v, w) and MVX (v, x): neither contains the other.
extern constinit zelvo::ComponentDefinition g_componentMBase; // "net.zelvo.test.component.mbase"
extern constinit zelvo::ComponentDefinition g_adapterMVW;     // "net.zelvo.test.adapter.mvw"
extern constinit zelvo::ComponentDefinition g_adapterMVX;     // "net.zelvo.test.adapter.mvx"

// N: NBase implements a; nine adapters N0 to N8 implement b, NFull implements a and b.
extern constinit zelvo::ComponentDefinition g_componentNBase; // "net.zelvo.test.component.nbase"
extern constinit zelvo::ComponentDefinition g_adapterNFull;   // "net.zelvo.test.adapter.nfull"
extern zelvo::ComponentDefinition* const g_adaptersN[9];      // "net.zelvo.test.adapter.n0" to "n8"

// The reversed version of I: Reversed implements n (7) and m (2000 + argument) through it.
extern constinit zelvo::ComponentDefinition g_componentReversed; // "net.zelvo.test.component.reversed"

// The cycle interface: CycleBase implements g; the adapter CycleF implements f with a super call to g, the
// adapter CycleGH implements g and h with a super call to f, so that each needs what the other serves.
extern constinit zelvo::ComponentDefinition g_componentCycleBase; // "net.zelvo.test.component.cyclebase"
extern constinit zelvo::ComponentDefinition g_adapterCycleF;      // "net.zelvo.test.adapter.cyclef"
extern constinit zelvo::ComponentDefinition g_adapterCycleGH;     // "net.zelvo.test.adapter.cyclegh"

// A class registered through its CLASS definition: [object, A].
extern constinit zelvo::ClassDefinition g_registeredClass; // "net.zelvo.test.class.registered"

extern std::atomic<zelvo::Int> g_countedConstructs;
extern std::atomic<zelvo::Int> g_countedDestructs;
extern std::atomic<bool> g_failInitObject;

// The method functions, for table checks.
zelvo::Int AM(const void* self, zelvo::Int argument);
zelvo::Int BM(const void* self, zelvo::Int argument);
zelvo::Int ReversedM(const void* self, zelvo::Int argument);

} // namespace classesfixture
