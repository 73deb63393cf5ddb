#pragma once
// Acts as the mod loader for a test: loads one build of an optional library's stand-in into the
// process, reaches its control exports, and unloads it again.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace standin_loader {

class LoadedStandin {
public:
    // `variant` is the stand-in build's folder, `module` its file name.
    LoadedStandin(const std::string& variant, const std::string& module)
        : module_(module), path_(std::string(KS_STANDIN_DIR) + "/" + variant + "/" + module) {
        handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) ADD_FAILURE() << "cannot load " << path_ << ": " << dlerror();
    }
    ~LoadedStandin() { unload(); }
    LoadedStandin(const LoadedStandin&) = delete;
    LoadedStandin& operator=(const LoadedStandin&) = delete;

    template <class Fn>
    Fn control(const char* name) const {
        auto* fn = reinterpret_cast<Fn>(handle_ ? dlsym(handle_, name) : nullptr);
        if (fn == nullptr) ADD_FAILURE() << "no control export " << name;
        return fn;
    }

    // Every line the stand-in logged since the last take.
    std::string take_calls(const char* export_name) const {
        auto take = control<std::size_t (*)(char*, std::size_t)>(export_name);
        if (take == nullptr) return {};
        std::string out(take(nullptr, 0) + 1, '\0');
        take(out.data(), out.size());
        out.resize(out.size() - 1);
        return out;
    }

    void unload() {
        if (handle_ != nullptr) dlclose(handle_);
        handle_ = nullptr;
    }

    // Whether the module is still mapped in the process (a lookup that loads nothing).
    bool still_loaded() const {
        void* h = dlopen(module_.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h == nullptr) return false;
        dlclose(h);
        return true;
    }

private:
    std::string module_;
    std::string path_;
    void* handle_ = nullptr;
};

}  // namespace standin_loader
