// Arena memory: many small records, one reset, no frees.
#include <quor/alloc.h>

#include <cstdio>

struct Particle {
    float x, y, vx, vy;
};

int main() {
    quor::Arena arena = quor::CreateArena(quor::MB(1));
    std::span<Particle> particles = quor::Alloc<Particle>(&arena, 1000);  // zero-filled
    for (Particle& p : particles) p.vx = 1.0f;
    Particle* extra = quor::Alloc<Particle>(&arena);
    quor::Reset(&arena);  // `particles` and `extra` are now invalid; the pool stays
    std::printf("1000 particles and one more from one arena: %s\n", extra ? "ok" : "failed");
    return extra ? 0 : 1;
}
