"""The email package on ISO-2022-CN mail: a real multipart message read, and
one written that our reader and the C library's decoder read back."""

import base64
import email
import email.header
import email.policy
import re
import shutil
import subprocess
import unittest
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

import iso2022cn  # noqa: F401  (registers the codec and the mail charset)

SUBJECT = "中文邮件：测试"
BODY = "你好，\n这是一封中文邮件。丏字要用单一转换，𠀋字在第三平面。\n再见\n"


def libc_decode(data):
    """The C library's ISO-2022-CN-EXT decoder, through iconv(1)."""
    return subprocess.run(["iconv", "-f", "ISO-2022-CN-EXT", "-t", "UTF-8"], input=data,
                          check=True, capture_output=True).stdout.decode("utf-8")


# A message as a mail program writes it: the subject in an RFC 2047 word,
# a text part in ISO-2022-CN (7bit) beside an ASCII one.
MESSAGE = (b"From: a@example.org\r\n"
           b"To: b@example.org\r\n"
           b"Subject: =?ISO-2022-CN?B?" + base64.b64encode(SUBJECT.encode("iso-2022-cn")) +
           b"?=\r\n"
           b"MIME-Version: 1.0\r\n"
           b"Content-Type: multipart/mixed; boundary=\"XyZ\"\r\n"
           b"\r\n"
           b"--XyZ\r\n"
           b"Content-Type: text/plain; charset=us-ascii\r\n"
           b"\r\n"
           b"Plain part.\r\n"
           b"--XyZ\r\n"
           b"Content-Type: text/plain; charset=ISO-2022-CN\r\n"
           b"Content-Transfer-Encoding: 7bit\r\n"
           b"\r\n" + BODY.replace("\n", "\r\n").encode("iso-2022-cn") +
           b"--XyZ--\r\n")


class Mail(unittest.TestCase):
    def test_message_bytes_are_the_ones_expected(self):
        # The body's bytes are 7-bit ISO-2022-CN with the designations a
        # reader needs (checked against the C library's decoder).
        self.assertTrue(all(b < 0x80 for b in MESSAGE))
        if shutil.which("iconv"):
            self.assertEqual(libc_decode(BODY.encode("iso-2022-cn")), BODY)

    def test_read(self):
        for policy in (email.policy.default, email.policy.compat32):
            with self.subTest(policy=policy):
                msg = email.message_from_bytes(MESSAGE, policy=policy)
                parts = list(msg.walk())[1:]
                self.assertEqual(len(parts), 2)
                self.assertEqual(parts[1].get_content_charset(), "iso-2022-cn")
                if policy is email.policy.default:
                    self.assertEqual(str(msg["subject"]), SUBJECT)
                    # The line end before the boundary belongs to the boundary.
                    self.assertEqual(parts[1].get_content(), BODY[:-1].replace("\n", "\r\n"))
                else:
                    self.assertEqual(str(email.header.make_header(
                        email.header.decode_header(msg["subject"]))), SUBJECT)
                    payload = parts[1].get_payload(decode=True)
                    self.assertEqual(payload.decode(parts[1].get_content_charset()),
                                     BODY[:-1].replace("\n", "\r\n"))

    def test_write_and_read_back(self):
        msg = MIMEMultipart()
        msg["Subject"] = email.header.Header(SUBJECT, "iso-2022-cn")
        msg["From"] = "a@example.org"
        msg.attach(MIMEText("Plain part.\n", "plain", "us-ascii"))
        msg.attach(MIMEText(BODY, "plain", "iso-2022-cn"))
        data = msg.as_bytes()
        self.assertIn(b"charset=\"iso-2022-cn\"", data)
        self.assertIn(b"Content-Transfer-Encoding: 7bit", data)
        words = re.findall(rb"=\?iso-2022-cn\?b\?([A-Za-z0-9+/=]+)\?=", data)
        self.assertTrue(words)
        # Ours.
        back = email.message_from_bytes(data, policy=email.policy.default)
        self.assertEqual(str(back["subject"]), SUBJECT)
        self.assertEqual(list(back.walk())[2].get_content(), BODY)
        # The C library's: each encoded word and the body on their own.
        if not shutil.which("iconv"):
            self.skipTest("no iconv(1)")
        self.assertEqual("".join(libc_decode(base64.b64decode(w)) for w in words), SUBJECT)
        body = list(back.walk())[2].get_payload(decode=True)
        self.assertEqual(libc_decode(body), BODY)


if __name__ == "__main__":
    unittest.main()
