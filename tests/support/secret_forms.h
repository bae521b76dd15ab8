// Twelve realistic ways a credential turns up in what a tool prints or a user types, each with
// the part that must never be stored, logged, pushed or exported. One table for every path, so
// a path that loses one form while the others keep it shows at once.
#pragma once

#include <string>
#include <vector>

namespace corvane::test {

struct SecretForm {
  const char* name;
  std::string text;    // as it stands in a tool's output or a prompt
  std::string secret;  // what must not survive
};

inline const std::vector<SecretForm>& secret_forms() {
  static const std::vector<SecretForm> forms = {
      {"env_assignment", "DB_PASSWORD=Hunter2-prod-77", "Hunter2-prod-77"},
      {"json_token_member", R"({"token": "tok-9f8e7d6c5b4a"})", "tok-9f8e7d6c5b4a"},
      {"yaml_api_key", "api_key: q7Wd2kP9xLm4", "q7Wd2kP9xLm4"},
      {"bearer_header", "Authorization: Bearer abcDEF123456ghiJKL", "abcDEF123456ghiJKL"},
      {"aws_secret", "AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
       "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
      {"private_key_block",
       "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU\n-----END OPENSSH PRIVATE KEY-----",
       "b3BlbnNzaC1rZXktdjEAAAAABG5vbmU"},
      {"url_user_password", "postgres://admin:s3cr3tPass@db.internal:5432/app", "s3cr3tPass"},
      {"quoted_password", "password='hunter2!x'", "hunter2!x"},
      {"cookie_header", "Cookie: sessionid=abc123def456; csrftoken=zz99", "abc123def456"},
      {"url_query_token", "https://api.example.com/v1/items?access_token=qT5vX8zB2nM4&page=2",
       "qT5vX8zB2nM4"},
      {"github_token", "remote uses ghp_0123456789abcdefABCDEF0123456789abcd",
       "ghp_0123456789abcdefABCDEF0123456789abcd"},
      {"json_client_secret", R"({"client_secret":"cs-8f7e6d5c4b3a","region":"eu"})",
       "cs-8f7e6d5c4b3a"},
  };
  return forms;
}

}  // namespace corvane::test
