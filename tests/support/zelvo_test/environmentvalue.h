// An environment variable set for one scope.
#pragma once

#include <cstdlib>
#include <string>

namespace zelvotest
{

// Sets the variable for the object's lifetime (null unsets it) and restores what it was afterwards.
class EnvironmentValue
{
public:
    EnvironmentValue(const char* name, const char* value) : _name(name)
    {
        const char* old = std::getenv(name);
        _had = old != nullptr;
        if (old)
            _old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvironmentValue()
    {
        if (_had)
            setenv(_name.c_str(), _old.c_str(), 1);
        else
            unsetenv(_name.c_str());
    }
    EnvironmentValue(const EnvironmentValue&) = delete;
    EnvironmentValue& operator=(const EnvironmentValue&) = delete;

private:
    std::string _name;
    std::string _old;
    bool _had = false;
};

} // namespace zelvotest
