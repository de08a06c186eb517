#include "image/ImageLoad.h"

#include "core/Session.h"
#include "image/Descriptor.h"
#include "image/HexReader.h"

#include <vector>

bool ConfirmDownload(Session& session, const std::string& path, std::uint32_t checksum, std::uint16_t highest,
                     const std::vector<std::string>& findings)
{
    std::vector<std::string> lines;
    DescribeImage(lines, CopyDescriptorBlock(session.FlashImage));
    const ConfirmationText message =
        ConfirmationMessage(path, lines, checksum, highest, session.Ui.ModeIndex(), findings);
    if (message.Warning)
        session.Ui.Tone(1000, 100);
    return session.Ui.AskYesNo(message.Text, "Download?",
                               message.Warning ? MessageIcon::Warning : MessageIcon::Question);
}

bool LoadHexImage(Session& session, const std::string& path, std::uint32_t* checksum)
{
    session.ImageFindings.clear();
    const HexReadResult read = ReadHexFile(path, session.FlashImage, session.HighestRecordAddress);
    if (!read.Opened) {
        session.Ui.ShowResult("File not found!", Colour::Red, true);
        session.Ui.Outcome({CommandEnd::FileNotFound, TargetCommand::Download});
        return false;
    }
    session.ImageFindings = HexFindingTexts(read);
    for (const std::string& finding : session.ImageFindings)
        session.Ui.LogLine(finding, Colour::Red, true);
    const std::uint32_t sum = ImageChecksum(session.FlashImage);
    if (checksum != nullptr)
        *checksum = sum;
    if (ConfirmDownload(session, path, sum, session.HighestRecordAddress, session.ImageFindings))
        return true;
    session.Ui.Outcome({CommandEnd::NotConfirmed, TargetCommand::Download});
    return false;
}

void PreloadCommandLine(Session& session, const std::vector<std::string>& args)
{
    // Stays empty unless the load is confirmed; Download then asks for a file.
    session.PreloadedTitle.clear();
    if (args.size() != 1)
        return;
    std::uint32_t checksum = 0;
    if (!LoadHexImage(session, args[0], &checksum))
        return;
    const std::string title = session.Ui.Caption() + ", File: " + args[0] + ", Checksum: " + ChecksumText(checksum);
    session.PreloadedTitle = title;
    session.Ui.SetCaption(title);
}
