// Stand-in loadable module for the module-loader tests: its CreateInterface answers
// "KESTRELTESTMODULE001" with a CKestrelTestModule and "IVALIDATE001" with a validation object that
// counts its calls. Self-contained (links nothing of the tree), so every copy loads on its own.
#pragma once

constexpr char k_szTestModuleInterface[] = "KESTRELTESTMODULE001";

class CKestrelTestModule
{
public:
	virtual int Magic() const = 0;
	// How often the module's validation object was called.
	virtual int ValidateCalls() const = 0;

protected:
	~CKestrelTestModule() = default;
};

constexpr int k_nTestModuleMagic = 0x5eed1e;
