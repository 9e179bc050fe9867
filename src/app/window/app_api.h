#pragma once
// Window state, the script bridge's operations and their HTTP twins.
namespace quillfen {

class WindowLayer {
 public:
  virtual ~WindowLayer() = default;
};

class AppApi {
 public:
  explicit AppApi(WindowLayer* windows) : windows_(windows) {}

 private:
  WindowLayer* windows_;
};

}  // namespace quillfen
