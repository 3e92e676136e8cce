// Preloaded into a program on x86-64 Linux: makes the processor look as if
// it lacked the features named in CLEWMARK_CPUID_HIDE (names as the compiler's
// __builtin_cpu_supports spells them, separated by blanks). Every CPUID
// instruction of the process is made to fault (arch_prctl ARCH_SET_CPUID)
// and answered by the handler below: the processor's own answer, those
// features' bits cleared. Where the kernel or the processor cannot make
// CPUID fault, the program ends at once with status 77 and says why.

#include <asm/prctl.h>
#include <cpuid.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

enum { EAX, EBX, ECX, EDX };

struct feature {
	const char *name;
	unsigned leaf, subleaf;
	int reg;
	int bit;
};

const feature features[] = {
	{"popcnt", 1, 0, ECX, 23},      {"osxsave", 1, 0, ECX, 27},
	{"avx", 1, 0, ECX, 28},         {"bmi", 7, 0, EBX, 3},
	{"avx2", 7, 0, EBX, 5},         {"bmi2", 7, 0, EBX, 8},
	{"avx512f", 7, 0, EBX, 16},     {"avx512bw", 7, 0, EBX, 30},
	{"avx512vbmi", 7, 0, ECX, 1},   {"avx512vbmi2", 7, 0, ECX, 6},
	{"lzcnt", 0x80000001, 0, ECX, 5},
};
enum { FEATURES = sizeof features / sizeof features[0] };

bool hidden[FEATURES];

// Answers a CPUID that faulted: asks the processor with faulting off.
void answer_cpuid(int, siginfo_t *, void *context)
{
	greg_t *regs = ((ucontext_t *)context)->uc_mcontext.gregs;
	const unsigned char *at = (const unsigned char *)regs[REG_RIP];
	if (at[0] != 0x0f || at[1] != 0xa2) {
		// Another fault: it ends the program as it would have.
		signal(SIGSEGV, SIG_DFL);
		return;
	}
	unsigned leaf = (unsigned)regs[REG_RAX], subleaf = (unsigned)regs[REG_RCX];
	unsigned answer[4];
	syscall(SYS_arch_prctl, ARCH_SET_CPUID, 1);
	__cpuid_count(leaf, subleaf, answer[EAX], answer[EBX], answer[ECX], answer[EDX]);
	syscall(SYS_arch_prctl, ARCH_SET_CPUID, 0);
	for (int f = 0; f < FEATURES; f++)
		// Only leaf 7 has subleaves: elsewhere ECX may hold anything.
		if (hidden[f] && features[f].leaf == leaf && (leaf != 7 || features[f].subleaf == subleaf))
			answer[features[f].reg] &= ~(1u << features[f].bit);
	regs[REG_RAX] = answer[EAX];
	regs[REG_RBX] = answer[EBX];
	regs[REG_RCX] = answer[ECX];
	regs[REG_RDX] = answer[EDX];
	regs[REG_RIP] += 2;
}

void hide(const char *names)
{
	char list[512];
	snprintf(list, sizeof list, "%s", names);
	for (char *name = strtok(list, " "); name != nullptr; name = strtok(nullptr, " ")) {
		int f = 0;
		while (f < FEATURES && strcmp(features[f].name, name) != 0)
			f++;
		if (f == FEATURES) {
			fprintf(stderr, "cpuid_mask: no feature %s\n", name);
			_exit(2);
		}
		hidden[f] = true;
	}
}

// Before the program's own constructors, which ask the processor what it has.
__attribute__((constructor)) void start_masking()
{
	const char *names = getenv("CLEWMARK_CPUID_HIDE");
	hide(names != nullptr ? names : "");
	struct sigaction answering = {};
	answering.sa_sigaction = answer_cpuid;
	answering.sa_flags = SA_SIGINFO;
	sigemptyset(&answering.sa_mask);
	if (sigaction(SIGSEGV, &answering, nullptr) != 0 ||
	    syscall(SYS_arch_prctl, ARCH_SET_CPUID, 0) != 0) {
		fprintf(stderr, "CPUID cannot be made to fault here (arch_prctl ARCH_SET_CPUID: %s)\n",
			strerror(errno));
		_exit(77);
	}
}

}  // namespace
