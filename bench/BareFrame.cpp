// A bare toolkit frame of a given client size and title, nothing else: the
// yardstick bench_startup compares the tool's start-up with.
//   bare-frame WIDTH HEIGHT

#include <cstdlib>

#include <wx/app.h>
#include <wx/frame.h>

class CBareApp : public wxApp {
public:
    bool OnInit() override
    {
        const int width = argc > 2 ? std::atoi(argv[1].c_str()) : 400;
        const int height = argc > 2 ? std::atoi(argv[2].c_str()) : 300;
        auto* frame = new wxFrame(nullptr, wxID_ANY, "bare frame");
        frame->SetClientSize(width, height);
        frame->Show();
        return true;
    }
};

wxIMPLEMENT_APP(CBareApp);
